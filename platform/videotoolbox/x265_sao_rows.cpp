#include "platform/videotoolbox/x265_sao_rows.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace {

thread_local const void* openingOwner = nullptr;

}  // namespace

#if HALVEX_X265_SAO_WRAP

struct x265_param;

// x265's own, in the Main 10 build's namespace; the blocks are its.
namespace x265_10bit {
void x265_free(void*);
}

// The wrapped functions keep their C++ names; SAO's members take the object
// first, as a plain argument.
extern "C" {
void* __real__ZN10x265_10bit11x265_mallocEm(size_t size);
bool __real__ZN10x265_10bit3SAO6createEP10x265_parami(void* sao, x265_param* param, int initCommon);
void __real__ZN10x265_10bit3SAO7destroyEi(void* sao, int destroyCommon);
}

namespace {

struct Made {
  const void* owner;
  std::vector<void*> blocks;
};

std::mutex ledgerMutex;
// SAO object -> what it allocated; guarded by ledgerMutex.
std::unordered_map<void*, Made>& ledger() {
  static auto* made = new std::unordered_map<void*, Made>;  // outlives every close at exit
  return *made;
}
thread_local void* makingSao = nullptr;

void freeBlocks(const Made& made) {
  for (void* block : made.blocks) x265_10bit::x265_free(block);
}

}  // namespace

extern "C" void* __wrap__ZN10x265_10bit11x265_mallocEm(size_t size) {
  void* block = __real__ZN10x265_10bit11x265_mallocEm(size);
  if (block && makingSao) {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    ledger()[makingSao].blocks.push_back(block);
  }
  return block;
}

extern "C" bool __wrap__ZN10x265_10bit3SAO6createEP10x265_parami(void* sao, x265_param* param, int initCommon) {
  if (!openingOwner) return __real__ZN10x265_10bit3SAO6createEP10x265_parami(sao, param, initCommon);
  {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    auto& made = ledger();
    // An entry at this address is of an object deleted undestroyed, whose
    // blocks nothing points at any more.
    if (auto stale = made.find(sao); stale != made.end()) {
      freeBlocks(stale->second);
      made.erase(stale);
    }
    made[sao] = Made{openingOwner, {}};
  }
  makingSao = sao;
  const bool made = __real__ZN10x265_10bit3SAO6createEP10x265_parami(sao, param, initCommon);
  makingSao = nullptr;
  return made;
}

extern "C" void __wrap__ZN10x265_10bit3SAO7destroyEi(void* sao, int destroyCommon) {
  __real__ZN10x265_10bit3SAO7destroyEi(sao, destroyCommon);
  std::lock_guard<std::mutex> lock(ledgerMutex);
  ledger().erase(sao);
}

namespace halvex::vt {

bool x265SaoRowsTracked() { return true; }

void releaseSaoRows(const void* owner) {
  std::lock_guard<std::mutex> lock(ledgerMutex);
  auto& made = ledger();
  for (auto it = made.begin(); it != made.end();) {
    if (it->second.owner != owner) {
      ++it;
      continue;
    }
    freeBlocks(it->second);
    it = made.erase(it);
  }
}

}  // namespace halvex::vt

#else

namespace halvex::vt {

bool x265SaoRowsTracked() { return false; }
void releaseSaoRows(const void*) {}

}  // namespace halvex::vt

#endif

namespace halvex::vt {

SaoRowsOwner::SaoRowsOwner(const void* owner) : previous_(openingOwner) { openingOwner = owner; }
SaoRowsOwner::~SaoRowsOwner() { openingOwner = previous_; }

}  // namespace halvex::vt
