// Batch requests: an in-process table stands in for the batch server.
//
// The table keeps what the server knows of each request (status, error, solution).  A
// handle opened with TVXgetbatch caches the request's attribute values and refreshes them
// only on TVXupdatebatch; the actions (abort, retry, discard) and the solution calls work
// on the table directly.  Each handle owns an environment of its own, which carries the
// last-error texts of the batch calls and goes away with the handle.
//
// Status numbers (TVX_BATCH_*): 1 created, 2 ready, 3 submitted, 4 aborted, 5 failed,
// 6 completed.  Aborting is refused once a request has finished (4, 5 or 6); retrying is
// accepted only after a failure or an abort, and puts the request back to submitted with
// its error cleared.
#include "internal.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

using namespace tvx;

namespace {

enum class Field { ID, Status, ErrorCode, ErrorMessage, Note };

struct BatchAttr {
  const char *name;
  int flags;  // low 4 bits: the type; TVX_BATCH_READONLY: cannot be set
  Field field;
};

/* BatchNote is a settable double that no value call serves, so callers meet both a type
 * they cannot read and an attribute they cannot refuse as read-only. */
const BatchAttr kBatchAttrs[] = {
    {"BatchID", TVX_TYPE_STRING | TVX_BATCH_READONLY, Field::ID},
    {"BatchStatus", TVX_TYPE_INT | TVX_BATCH_READONLY, Field::Status},
    {"BatchErrorCode", TVX_TYPE_INT | TVX_BATCH_READONLY, Field::ErrorCode},
    {"BatchErrorMessage", TVX_TYPE_STRING | TVX_BATCH_READONLY, Field::ErrorMessage},
    {"BatchNote", TVX_TYPE_DOUBLE, Field::Note},
};
constexpr int kNumBatchAttrs = sizeof(kBatchAttrs) / sizeof(kBatchAttrs[0]);

bool same_name(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (std::tolower(static_cast<unsigned char>(*a)) !=
        std::tolower(static_cast<unsigned char>(*b)))
      return false;
  return *a == *b;
}

int lookup(TVXbatch &b, const char *name, const BatchAttr **out) {
  if (!name) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No attribute name given");
  for (const BatchAttr &a : kBatchAttrs)
    if (same_name(a.name, name)) {
      *out = &a;
      return 0;
    }
  return fail(b.env->error, TVX_ERROR_UNKNOWN_ATTRIBUTE, "Unknown batch attribute " + quoted(name));
}

int check_type(TVXbatch &b, const char *name, const BatchAttr &a, int type) {
  int have = a.flags & 0x0f;
  if (have == type) return 0;
  return fail(b.env->error, TVX_ERROR_INVALID_ARGUMENT,
              "Batch attribute " + quoted(name) + " is of type " + type_name(have));
}

/* Copies the request's values into the handle; all or nothing. */
void refresh(TVXbatch &b) {
  std::string id = b.entry->id, message = b.entry->errormessage;
  b.id.swap(id);
  b.errormessage.swap(message);
  b.status = b.entry->status;
  b.errorcode = b.entry->errorcode;
}

bool finished(int status) {
  return status == kBatchAborted || status == kBatchFailed || status == kBatchCompleted;
}

int no_solution(TVXbatch &b) {
  return fail(b.env->error, TVX_ERROR_DATA_NOT_AVAILABLE,
              "No solution available for batch " + quoted(b.entry->id.c_str()));
}

}  // namespace

extern "C" {

TVX_API int TVXgetbatch(TVXenv *env, const char *batchID, TVXbatch **batchP) {
  return handle_call(Fn::TVXgetbatch, env, [&](TVXenv &e) -> int {
    if (!batchID) return fail(e.error, TVX_ERROR_NULL_ARGUMENT, "No batch ID given");
    if (!batchP) return fail(e.error, TVX_ERROR_NULL_ARGUMENT, "No output given for the batch");
    auto it = state().batch_table.find(batchID);
    if (it == state().batch_table.end())
      return fail(e.error, TVX_ERROR_BATCH, "Unknown batch ID " + quoted(batchID));
    std::unique_ptr<TVXbatch> b(new TVXbatch());
    b->entry = it->second;
    refresh(*b);
    std::unique_ptr<TVXenv> benv(new TVXenv());
    benv->owner = b.get();
    b->env = benv.get();
    state().envs.insert(benv.get());
    try {
      state().batches.insert(b.get());
    } catch (...) {
      state().envs.erase(benv.get());
      throw;
    }
    benv.release();
    *batchP = b.release();
    return 0;
  });
}

TVX_API TVXenv *TVXgetbatchenv(TVXbatch *batch) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_batch(batch);
  if (enter(Fn::TVXgetbatchenv, &armed)) {
    if (is_live) record(batch->env->error, armed.message);
    return nullptr;
  }
  return is_live ? batch->env : nullptr;
}

/* The handle is released even when an armed test failure makes the call report a code. */
TVX_API int TVXfreebatch(TVXbatch *batch) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool failing = enter(Fn::TVXfreebatch, &armed);
  if (!batch) return failing ? armed.code : TVX_ERROR_NULL_ARGUMENT;
  if (!live_batch(batch)) return failing ? armed.code : TVX_ERROR_INVALID_ARGUMENT;
  state().batches.erase(batch);
  destroy_env(batch->env);
  delete batch;
  return failing ? armed.code : 0;
}

TVX_API int TVXabortbatch(TVXbatch *batch) {
  return handle_call(Fn::TVXabortbatch, batch, [&](TVXbatch &b) -> int {
    if (finished(b.entry->status))
      return fail(b.env->error, TVX_ERROR_BATCH,
                  "Batch " + quoted(b.entry->id.c_str()) + " has finished and cannot be aborted");
    b.entry->status = kBatchAborted;
    return 0;
  });
}

TVX_API int TVXretrybatch(TVXbatch *batch) {
  return handle_call(Fn::TVXretrybatch, batch, [&](TVXbatch &b) -> int {
    int status = b.entry->status;
    if (status != kBatchFailed && status != kBatchAborted)
      return fail(b.env->error, TVX_ERROR_BATCH,
                  "Batch " + quoted(b.entry->id.c_str()) +
                      " can only be retried after it failed or was aborted");
    b.entry->status = kBatchSubmitted;
    b.entry->errorcode = 0;
    b.entry->errormessage.clear();
    return 0;
  });
}

TVX_API int TVXdiscardbatch(TVXbatch *batch) {
  return handle_call(Fn::TVXdiscardbatch, batch, [&](TVXbatch &b) -> int {
    b.entry->has_solution = false;
    std::string().swap(b.entry->json);
    return 0;
  });
}

TVX_API int TVXupdatebatch(TVXbatch *batch) {
  return handle_call(Fn::TVXupdatebatch, batch, [&](TVXbatch &b) -> int {
    refresh(b);
    return 0;
  });
}

TVX_API int TVXgetbatchattrflags(TVXbatch *batch, const char *attrname, int *flagsP) {
  return handle_call(Fn::TVXgetbatchattrflags, batch, [&](TVXbatch &b) -> int {
    const BatchAttr *a = nullptr;
    if (int rc = lookup(b, attrname, &a)) return rc;
    if (!flagsP) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    *flagsP = a->flags;
    return 0;
  });
}

TVX_API int TVXgetbatchintattr(TVXbatch *batch, const char *attrname, int *valueP) {
  return handle_call(Fn::TVXgetbatchintattr, batch, [&](TVXbatch &b) -> int {
    const BatchAttr *a = nullptr;
    if (int rc = lookup(b, attrname, &a)) return rc;
    if (int rc = check_type(b, attrname, *a, TVX_TYPE_INT)) return rc;
    if (!valueP) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    *valueP = a->field == Field::Status ? b.status : b.errorcode;
    return 0;
  });
}

/* The text stays valid until the next TVXupdatebatch or TVXfreebatch of the handle. */
TVX_API int TVXgetbatchstrattr(TVXbatch *batch, const char *attrname, char **valueP) {
  return handle_call(Fn::TVXgetbatchstrattr, batch, [&](TVXbatch &b) -> int {
    const BatchAttr *a = nullptr;
    if (int rc = lookup(b, attrname, &a)) return rc;
    if (int rc = check_type(b, attrname, *a, TVX_TYPE_STRING)) return rc;
    if (!valueP) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    const std::string &s = a->field == Field::ID ? b.id : b.errormessage;
    *valueP = const_cast<char *>(s.c_str());
    return 0;
  });
}

TVX_API int TVXgetnumbatchattributes(TVXenv *env) {
  std::lock_guard<std::mutex> guard(state().lock);
  Failure armed;
  bool is_live = live_env(env);
  if (enter(Fn::TVXgetnumbatchattributes, &armed)) {
    if (is_live) record(env->error, armed.message);
    return -1;
  }
  return is_live ? kNumBatchAttrs : -1;
}

TVX_API int TVXgetbatchattrname(TVXenv *env, int attrnum, char **attrnameP) {
  return handle_call(Fn::TVXgetbatchattrname, env, [&](TVXenv &e) -> int {
    if (attrnum < 0 || attrnum >= kNumBatchAttrs)
      return fail(e.error, TVX_ERROR_INDEX_OUT_OF_RANGE, "Batch attribute number out of range");
    if (!attrnameP) return fail(e.error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    *attrnameP = const_cast<char *>(kBatchAttrs[attrnum].name);
    return 0;
  });
}

/* The caller releases the text with TVXfree. */
TVX_API int TVXgetbatchjsonsolution(TVXbatch *batch, char **jsonP) {
  return handle_call(Fn::TVXgetbatchjsonsolution, batch, [&](TVXbatch &b) -> int {
    if (!jsonP) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No output given");
    if (!b.entry->has_solution) return no_solution(b);
    const std::string &json = b.entry->json;
    char *text = static_cast<char *>(std::malloc(json.size() + 1));
    if (!text) return fail(b.env->error, TVX_ERROR_OUT_OF_MEMORY, "Out of memory");
    std::memcpy(text, json.data(), json.size());
    text[json.size()] = '\0';
    *jsonP = text;
    return 0;
  });
}

/* Writes exactly the text TVXgetbatchjsonsolution returns. */
TVX_API int TVXwritebatchjsonsolution(TVXbatch *batch, const char *filename) {
  return handle_call(Fn::TVXwritebatchjsonsolution, batch, [&](TVXbatch &b) -> int {
    if (!filename) return fail(b.env->error, TVX_ERROR_NULL_ARGUMENT, "No file name given");
    if (!b.entry->has_solution) return no_solution(b);
    FILE *f = std::fopen(filename, "wb");
    if (!f)
      return fail(b.env->error, TVX_ERROR_FILE_WRITE,
                  "Unable to open file " + quoted(filename) + " for writing");
    const std::string &json = b.entry->json;
    bool ok = std::fwrite(json.data(), 1, json.size(), f) == json.size();
    ok = (std::fclose(f) == 0) && ok;
    if (!ok)
      return fail(b.env->error, TVX_ERROR_FILE_WRITE, "Unable to write file " + quoted(filename));
    return 0;
  });
}

TVX_API void TVXfree(void *ptr) {
  {
    std::lock_guard<std::mutex> guard(state().lock);
    Failure armed;
    enter(Fn::TVXfree, &armed);
  }
  std::free(ptr);
}

/* The solution text ends at its first NUL byte, if any, as a C text would. */
TVX_API int TVXtest_addbatch(const char *batchID, int status, int errorcode,
                             const char *errormessage, const char *json, size_t jsonlen) {
  std::lock_guard<std::mutex> guard(state().lock);
  if (!batchID) return TVX_ERROR_NULL_ARGUMENT;
  try {
    auto entry = std::make_shared<BatchEntry>();
    entry->id = batchID;
    entry->status = status;
    entry->errorcode = errorcode;
    entry->errormessage = errormessage ? errormessage : "";
    entry->has_solution = json != nullptr;
    if (json) entry->json.assign(json, strnlen(json, jsonlen));
    auto &slot = state().batch_table[entry->id];
    if (slot) {
      // Open handles share the entry: update it in place.
      *slot = std::move(*entry);
    } else {
      slot = std::move(entry);
    }
    return 0;
  } catch (const std::bad_alloc &) {
    return TVX_ERROR_OUT_OF_MEMORY;
  }
}

}  // extern "C"
