// How the binding lets go of the interpreter lock for the engine's work and
// takes it back afterwards. See interpreter_lock.cc for why this is more than
// PyEval_SaveThread and PyEval_RestoreThread.
#ifndef KELAVANT_PYTHON_INTERPRETER_LOCK_H_
#define KELAVANT_PYTHON_INTERPRETER_LOCK_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace kelavant::binding {

// Releases the interpreter lock; returns the thread state to hand to
// take_lock_back. REQUIRES: the calling thread holds the lock.
PyThreadState* release_lock();

// Takes the interpreter lock back for `state` (from release_lock on this
// thread). Never fails; it returns once the lock is held.
void take_lock_back(PyThreadState* state);

}  // namespace kelavant::binding

#endif  // KELAVANT_PYTHON_INTERPRETER_LOCK_H_
