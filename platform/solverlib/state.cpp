// Library-wide state: the registry of live handles, call counters and armed failures.
#include "internal.h"

#include <atomic>
#include <cstring>

namespace tvx {

namespace {

struct FunctionInfo {
  const char *name;
  Ret ret;
};

const FunctionInfo kFunctions[] = {
#define TVX_FN_INFO(name, ret) {#name, Ret::ret},
    TVX_EXPORTED_FUNCTIONS(TVX_FN_INFO)
#undef TVX_FN_INFO
};
constexpr int kNumFunctions = static_cast<int>(Fn::Count);
static_assert(sizeof(kFunctions) / sizeof(kFunctions[0]) == kNumFunctions,
              "function table out of step with the enumeration");

// Counters are read by TVXtest_calls without the library lock.
std::atomic<long long> g_calls[kNumFunctions];

struct Armed {
  bool armed = false;
  int skip = 0;  // calls that still pass before the failure
  Failure failure;
};
Armed g_armed[kNumFunctions];  // guarded by the library lock

int function_index(const char *name) {
  if (!name) return -1;
  for (int i = 0; i < kNumFunctions; ++i)
    if (std::strcmp(kFunctions[i].name, name) == 0) return i;
  return -1;
}

}  // namespace

State &state() {
  // Never destroyed: handles may still be released from other libraries' exit paths.
  static State *s = new State();
  return *s;
}

bool enter(Fn fn, Failure *armed) {
  int i = static_cast<int>(fn);
  g_calls[i].fetch_add(1, std::memory_order_relaxed);
  Armed &a = g_armed[i];
  if (!a.armed) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  a.armed = false;
  armed->code = a.failure.code;
  armed->message.swap(a.failure.message);
  return true;
}

void record(std::string &slot, const std::string &text) noexcept {
  try {
    slot = text;
  } catch (...) {
    slot.clear();
  }
}

std::string quoted(const char *s) {
  std::string out = "'";
  out += s ? s : "";
  out += "'";
  return out;
}

}  // namespace tvx

using namespace tvx;

extern "C" {

TVX_API int TVXtest_failnext(const char *function, int code, const char *message) {
  return TVXtest_failafter(function, 0, code, message);
}

TVX_API int TVXtest_failafter(const char *function, int calls, int code, const char *message) {
  std::lock_guard<std::mutex> guard(state().lock);
  int i = function_index(function);
  if (i < 0 || calls < 0) return TVX_ERROR_INVALID_ARGUMENT;
  // A function without a return value has no way to report the failure.
  if (kFunctions[i].ret == Ret::Void) return TVX_ERROR_INVALID_ARGUMENT;
  try {
    g_armed[i].failure.message = message ? message : "";
  } catch (const std::bad_alloc &) {
    return TVX_ERROR_OUT_OF_MEMORY;
  }
  g_armed[i].failure.code = code;
  g_armed[i].skip = calls;
  g_armed[i].armed = true;
  return 0;
}

TVX_API long long TVXtest_calls(const char *function) {
  int i = function_index(function);
  if (i < 0) return -1;
  return g_calls[i].load(std::memory_order_relaxed);
}

}  // extern "C"
