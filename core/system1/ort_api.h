// Our declarations of the ONNX Runtime C API: the entry point and the prefix
// of the API table up to the last slot the engine calls.
//
// ONNX Runtime is never linked: the library is opened at run time
// (runtime::ensure_ort) and every call goes through the table that its
// exported OrtGetApiBase hands out. The table is a plain struct of function
// pointers that only grows at its end from one release to the next, so a
// prefix of slots 0..100 is valid for every library that serves API version
// 23. Slots the engine does not call are declared as opaque placeholders and
// never touched; the static_asserts below pin the position of every slot that
// is called.
//
// Field names are ours (snake_case); the comment on each gives the slot
// number. Handle types are incomplete: only pointers to them exist. Enum
// parameters are C enums, passed as int.
#ifndef KELAVANT_CORE_SYSTEM1_ORT_API_H_
#define KELAVANT_CORE_SYSTEM1_ORT_API_H_

#include <cstddef>
#include <cstdint>

namespace kelavant::ort {

struct OrtStatus;
struct OrtEnv;
struct OrtSession;
struct OrtSessionOptions;
struct OrtRunOptions;
struct OrtValue;
struct OrtTypeInfo;
struct OrtTensorTypeAndShapeInfo;
struct OrtMemoryInfo;
struct OrtAllocator;

// Logging levels.
inline constexpr int kLoggingVerbose = 0;
inline constexpr int kLoggingInfo = 1;
inline constexpr int kLoggingWarning = 2;
inline constexpr int kLoggingError = 3;
inline constexpr int kLoggingFatal = 4;

// Graph optimisation levels.
inline constexpr int kOptDisableAll = 0;
inline constexpr int kOptBasic = 1;
inline constexpr int kOptExtended = 2;
inline constexpr int kOptLayout = 3;
inline constexpr int kOptAll = 99;

// Tensor element types.
inline constexpr int kElementUndefined = 0;
inline constexpr int kElementFloat = 1;
inline constexpr int kElementUint8 = 2;
inline constexpr int kElementInt8 = 3;
inline constexpr int kElementInt32 = 6;
inline constexpr int kElementInt64 = 7;
inline constexpr int kElementBool = 9;
inline constexpr int kElementDouble = 11;

// ONNX value types.
inline constexpr int kOnnxTypeUnknown = 0;
inline constexpr int kOnnxTypeTensor = 1;

// Allocator and memory types (a CPU tensor over a host buffer: device or
// arena allocator, default memory).
inline constexpr int kAllocatorDevice = 0;
inline constexpr int kAllocatorArena = 1;
inline constexpr int kMemTypeDefault = 0;

// Error codes of a status (0 is success).
inline constexpr int kErrorOk = 0;
inline constexpr int kErrorFail = 1;

// Placeholder for a slot the engine never calls.
using UnusedSlot = void (*)();

// The API table, slots 0..100.
struct Api {
  OrtStatus* (*create_status)(int code, const char* message);                     // 0
  int (*get_error_code)(const OrtStatus* status);                                 // 1
  const char* (*get_error_message)(const OrtStatus* status);                      // 2
  OrtStatus* (*create_env)(int logging_level, const char* log_id, OrtEnv** out);  // 3
  UnusedSlot slot_4;
  OrtStatus* (*enable_telemetry_events)(const OrtEnv* env);  // 5
  UnusedSlot slot_6;
  OrtStatus* (*create_session)(const OrtEnv* env, const char* model_path,
                               const OrtSessionOptions* options, OrtSession** out);  // 7
  UnusedSlot slot_8;
  OrtStatus* (*run)(OrtSession* session, const OrtRunOptions* run_options,
                    const char* const* input_names, const OrtValue* const* inputs,
                    std::size_t input_count, const char* const* output_names,
                    std::size_t output_count, OrtValue** outputs);  // 9
  OrtStatus* (*create_session_options)(OrtSessionOptions** out);    // 10
  UnusedSlot slots_11_22[12];
  OrtStatus* (*set_session_graph_optimization_level)(OrtSessionOptions* options,
                                                     int level);                  // 23
  OrtStatus* (*set_intra_op_num_threads)(OrtSessionOptions* options, int count);  // 24
  UnusedSlot slots_25_29[5];
  OrtStatus* (*session_get_input_count)(const OrtSession* session, std::size_t* out);   // 30
  OrtStatus* (*session_get_output_count)(const OrtSession* session, std::size_t* out);  // 31
  UnusedSlot slot_32;
  OrtStatus* (*session_get_input_type_info)(const OrtSession* session, std::size_t index,
                                            OrtTypeInfo** out);  // 33
  OrtStatus* (*session_get_output_type_info)(const OrtSession* session, std::size_t index,
                                             OrtTypeInfo** out);  // 34
  UnusedSlot slot_35;
  OrtStatus* (*session_get_input_name)(const OrtSession* session, std::size_t index,
                                       OrtAllocator* allocator, char** out);  // 36
  OrtStatus* (*session_get_output_name)(const OrtSession* session, std::size_t index,
                                        OrtAllocator* allocator, char** out);  // 37
  UnusedSlot slots_38_48[11];
  OrtStatus* (*create_tensor_with_data_as_ort_value)(const OrtMemoryInfo* info, void* data,
                                                     std::size_t data_bytes,
                                                     const std::int64_t* shape,
                                                     std::size_t shape_len, int element_type,
                                                     OrtValue** out);  // 49
  OrtStatus* (*is_tensor)(const OrtValue* value, int* out);            // 50
  OrtStatus* (*get_tensor_mutable_data)(OrtValue* value, void** out);  // 51
  UnusedSlot slots_52_54[3];
  OrtStatus* (*cast_type_info_to_tensor_info)(const OrtTypeInfo* info,
                                              const OrtTensorTypeAndShapeInfo** out);  // 55
  OrtStatus* (*get_onnx_type_from_type_info)(const OrtTypeInfo* info, int* out);       // 56
  UnusedSlot slots_57_59[3];
  OrtStatus* (*get_tensor_element_type)(const OrtTensorTypeAndShapeInfo* info,
                                        int* out);  // 60
  OrtStatus* (*get_dimensions_count)(const OrtTensorTypeAndShapeInfo* info,
                                     std::size_t* out);  // 61
  OrtStatus* (*get_dimensions)(const OrtTensorTypeAndShapeInfo* info, std::int64_t* values,
                               std::size_t values_len);  // 62
  UnusedSlot slot_63;
  OrtStatus* (*get_tensor_shape_element_count)(const OrtTensorTypeAndShapeInfo* info,
                                               std::size_t* out);  // 64
  OrtStatus* (*get_tensor_type_and_shape)(const OrtValue* value,
                                          OrtTensorTypeAndShapeInfo** out);  // 65
  UnusedSlot slot_66;
  OrtStatus* (*get_value_type)(const OrtValue* value, int* out);  // 67
  UnusedSlot slot_68;
  OrtStatus* (*create_cpu_memory_info)(int allocator_type, int mem_type,
                                       OrtMemoryInfo** out);  // 69
  UnusedSlot slots_70_75[6];
  OrtStatus* (*allocator_free)(OrtAllocator* allocator, void* p);  // 76
  UnusedSlot slot_77;
  OrtStatus* (*get_allocator_with_default_options)(OrtAllocator** out);  // 78
  UnusedSlot slots_79_91[13];
  void (*release_env)(OrtEnv* env);                                             // 92
  void (*release_status)(OrtStatus* status);                                    // 93
  void (*release_memory_info)(OrtMemoryInfo* info);                             // 94
  void (*release_session)(OrtSession* session);                                 // 95
  void (*release_value)(OrtValue* value);                                       // 96
  void (*release_run_options)(OrtRunOptions* options);                          // 97
  void (*release_type_info)(OrtTypeInfo* info);                                 // 98
  void (*release_tensor_type_and_shape_info)(OrtTensorTypeAndShapeInfo* info);  // 99
  void (*release_session_options)(OrtSessionOptions* options);                  // 100
};

// What OrtGetApiBase returns.
struct ApiBase {
  const Api* (*get_api)(std::uint32_t version);
  const char* (*get_version_string)();
};

using GetApiBaseFn = const ApiBase* (*)();

// The symbol the library exports, and the API version the engine asks for.
inline constexpr const char* kGetApiBaseSymbol = "OrtGetApiBase";
inline constexpr std::uint32_t kApiVersion = 23;

#define KV_ORT_SLOT_(field, n)                               \
  static_assert(offsetof(Api, field) == (n) * sizeof(void*), \
                "slot " #n " of the ONNX Runtime table")
KV_ORT_SLOT_(create_status, 0);
KV_ORT_SLOT_(get_error_code, 1);
KV_ORT_SLOT_(get_error_message, 2);
KV_ORT_SLOT_(create_env, 3);
KV_ORT_SLOT_(enable_telemetry_events, 5);
KV_ORT_SLOT_(create_session, 7);
KV_ORT_SLOT_(run, 9);
KV_ORT_SLOT_(create_session_options, 10);
KV_ORT_SLOT_(set_session_graph_optimization_level, 23);
KV_ORT_SLOT_(set_intra_op_num_threads, 24);
KV_ORT_SLOT_(session_get_input_count, 30);
KV_ORT_SLOT_(session_get_output_count, 31);
KV_ORT_SLOT_(session_get_input_type_info, 33);
KV_ORT_SLOT_(session_get_output_type_info, 34);
KV_ORT_SLOT_(session_get_input_name, 36);
KV_ORT_SLOT_(session_get_output_name, 37);
KV_ORT_SLOT_(create_tensor_with_data_as_ort_value, 49);
KV_ORT_SLOT_(is_tensor, 50);
KV_ORT_SLOT_(get_tensor_mutable_data, 51);
KV_ORT_SLOT_(cast_type_info_to_tensor_info, 55);
KV_ORT_SLOT_(get_onnx_type_from_type_info, 56);
KV_ORT_SLOT_(get_tensor_element_type, 60);
KV_ORT_SLOT_(get_dimensions_count, 61);
KV_ORT_SLOT_(get_dimensions, 62);
KV_ORT_SLOT_(get_tensor_shape_element_count, 64);
KV_ORT_SLOT_(get_tensor_type_and_shape, 65);
KV_ORT_SLOT_(get_value_type, 67);
KV_ORT_SLOT_(create_cpu_memory_info, 69);
KV_ORT_SLOT_(allocator_free, 76);
KV_ORT_SLOT_(get_allocator_with_default_options, 78);
KV_ORT_SLOT_(release_env, 92);
KV_ORT_SLOT_(release_status, 93);
KV_ORT_SLOT_(release_memory_info, 94);
KV_ORT_SLOT_(release_session, 95);
KV_ORT_SLOT_(release_value, 96);
KV_ORT_SLOT_(release_run_options, 97);
KV_ORT_SLOT_(release_type_info, 98);
KV_ORT_SLOT_(release_tensor_type_and_shape_info, 99);
KV_ORT_SLOT_(release_session_options, 100);
static_assert(sizeof(Api) == 101 * sizeof(void*), "the table prefix ends at slot 100");
#undef KV_ORT_SLOT_

}  // namespace kelavant::ort

#endif  // KELAVANT_CORE_SYSTEM1_ORT_API_H_
