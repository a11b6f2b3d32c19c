# Fails when an object of the engine library registers a destructor to run at
# exit (a static whose type has one: the compiler calls __cxa_atexit for it).
# A daemon thread may still be inside a call when the process exits, so every
# static a call reaches is built once and never destroyed. The one deliberate
# exit handler, the release of ONNX Runtime's environment (std::atexit in
# core/system1/runtime.cc), runs after the binding's exit has waited for the
# calls under way.
#
#   cmake -DNM=<nm> -DOBJECTS=<object;...> -P exit_destructors.cmake
foreach(object IN LISTS OBJECTS)
  execute_process(COMMAND "${NM}" --undefined-only "${object}" OUTPUT_VARIABLE undefined
                  RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} failed on ${object}")
  endif()
  if(undefined MATCHES "__cxa_atexit")
    list(APPEND registering "${object}")
  endif()
  if(undefined MATCHES "(^|[ \n])atexit" AND NOT object MATCHES "system1/runtime\\.cc\\.o$")
    list(APPEND registering "${object} (atexit)")
  endif()
endforeach()
list(LENGTH OBJECTS checked)
if(checked EQUAL 0)
  message(FATAL_ERROR "no objects to check")
endif()
if(registering)
  list(JOIN registering "\n  " named)
  message(FATAL_ERROR "these objects register exit-time destructors:\n  ${named}")
endif()
message(STATUS "${checked} objects register no exit-time destructor")
