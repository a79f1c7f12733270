#define QEL_NUMPY_DEFINE_API
#include "bindings/numpy.h"

namespace qel::py {

bool ensure_numpy() {
  static bool imported = false;
  if (imported) return true;
  // Requires the interpreter lock, which also serialises this first import.
  if (_import_array() < 0) return false;
  imported = true;
  return true;
}

}  // namespace qel::py
