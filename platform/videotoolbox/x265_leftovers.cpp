#include "platform/videotoolbox/x265_leftovers.h"

#include <cstddef>
#include <mutex>
#include <unordered_map>
#include <vector>

#if HALVEX_X265_WRAP

// x265's own, in the Main 10 build's namespace; the blocks are its.
namespace x265_10bit {
void x265_free(void*);
}

// The wrapped functions keep their C++ names; SAO's members take the object
// first, as a plain argument.
extern "C" {
void* __real__ZN10x265_10bit11x265_mallocEm(size_t size);
x265_param* __real__ZN10x265_10bit16x265_param_allocEv();
void __real__ZN10x265_10bit15x265_param_freeEP10x265_param(x265_param* param);
bool __real__ZN10x265_10bit3SAO6createEP10x265_parami(void* sao, x265_param* param, int initCommon);
void __real__ZN10x265_10bit3SAO7destroyEi(void* sao, int destroyCommon);
}

namespace {

struct Made {
  const void* owner;
  std::vector<void*> blocks;
};

// Set for the length of one x265_encoder_open call on this thread.
thread_local const void* openingOwner = nullptr;

std::mutex ledgerMutex;
// SAO object -> what it allocated; guarded by ledgerMutex.
std::unordered_map<void*, Made>& ledger() {
  static auto* made = new std::unordered_map<void*, Made>;  // outlives every close at exit
  return *made;
}
// Parameter record made by an open -> its owner, until x265 frees it; guarded
// by ledgerMutex.
std::unordered_map<void*, const void*>& paramLedger() {
  static auto* made = new std::unordered_map<void*, const void*>;  // as ledger()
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

extern "C" x265_param* __wrap__ZN10x265_10bit16x265_param_allocEv() {
  x265_param* param = __real__ZN10x265_10bit16x265_param_allocEv();
  if (param && openingOwner) {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    paramLedger()[param] = openingOwner;
  }
  return param;
}

extern "C" void __wrap__ZN10x265_10bit15x265_param_freeEP10x265_param(x265_param* param) {
  {
    std::lock_guard<std::mutex> lock(ledgerMutex);
    paramLedger().erase(param);
  }
  __real__ZN10x265_10bit15x265_param_freeEP10x265_param(param);
}

namespace halvex::vt {

bool x265LeftoversTracked() { return true; }

x265_encoder* openX265Encoder(const x265_api* api, x265_param* param, const void* owner) {
  const void* previous = openingOwner;
  openingOwner = owner;
  x265_encoder* encoder = api->encoder_open(param);
  openingOwner = previous;
  return encoder;
}

void releaseX265Leftovers(const void* owner) {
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
  // Only the block: x265 never reads the lost record after the open, and it
  // is a flat copy of the encoder's own, whose pointers the encoder frees.
  auto& params = paramLedger();
  for (auto it = params.begin(); it != params.end();) {
    if (it->second != owner) {
      ++it;
      continue;
    }
    x265_10bit::x265_free(it->first);
    it = params.erase(it);
  }
}

}  // namespace halvex::vt

#else

namespace halvex::vt {

bool x265LeftoversTracked() { return false; }
x265_encoder* openX265Encoder(const x265_api* api, x265_param* param, const void*) { return api->encoder_open(param); }
void releaseX265Leftovers(const void*) {}

}  // namespace halvex::vt

#endif
