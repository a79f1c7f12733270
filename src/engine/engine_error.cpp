#include "engine/engine_error.h"

namespace qel::engine {

EngineError store_error_to_engine_error(const store::StoreError& error) {
  std::string message = error.display();
  using StoreKind = store::StoreError::Kind;
  switch (error.kind()) {
    case StoreKind::Io: return EngineError::io(std::move(message));
    case StoreKind::CrcMismatch: return EngineError::corrupt(std::move(message), CorruptionKind::CrcMismatch);
    case StoreKind::FreelistCorruption:
      return EngineError::corrupt(std::move(message), CorruptionKind::FreelistCorruption);
    // A refused write on a read-only store reaches the engine's callers as
    // the Integrity failure it displays as.
    case StoreKind::Integrity:
    case StoreKind::ReadOnly: return EngineError::corrupt(std::move(message), CorruptionKind::Integrity);
    case StoreKind::PageOutOfBounds: return EngineError::corrupt(std::move(message), CorruptionKind::PageOutOfBounds);
    case StoreKind::SnapshotFence: return EngineError::snapshot_fence(std::move(message));
  }
  return EngineError::io(std::move(message));
}

}  // namespace qel::engine
