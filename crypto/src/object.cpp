// Zolt objects: one allocation holding a fixed header and the payload, the run-time type
// table, contexts, option lists, labels and the bounded formatter.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "internal.h"

using zolt::Header;
using zolt::header;

extern "C" {

// Each entry holds the parent of the type whose number is its index, and 0 is the root. Type 8
// climbs to 7, then 6, then 0; no chain here is longer than that.
const uint8_t Zolt_RTI[112] = {
    /*   0 */ 0, 0, 1, 0, 0, 0, 0, 6, 7, 7,
    /*  10 */ 6, 10, 10, 10, 6, 14, 14, 14, 0, 0,
    /*  20 */ 0, 0, 0, 0, 0, 0, 0, 26, 26, 26,
    /*  30 */ 26, 26, 26, 26, 0, 0, 0, 0, 0, 38,
    /*  40 */ 38, 38, 38, 38, 38, 0, 0, 0, 0, 0,
    /*  50 */ 0, 0, 0, 0, 53, 0, 53, 0, 0, 53,
    /*  60 */ 53, 53, 53, 53, 53, 53, 53, 53, 53, 0,
    /*  70 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /*  80 */ 79, 79, 0, 0, 0, 0, 1, 0, 0, 26,
    /*  90 */ 26, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 100 */ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    /* 110 */ 0, 0,
};

void Zolt__illegalDispose(void*) {}

// A block already in the handle is reused if it is large enough and has one owner; otherwise that
// reference is dropped and a new block allocated. Reuse keeps the old size, so a 100-byte block
// asked for 40 still reports 100. Neither path clears the payload, so the caller must initialise
// it. The context is stored without taking a reference and must outlive the object.
void* Zolt_new(void** handle, void* context, uint32_t type, uint32_t size) {
  if (handle && *handle) {
    Header* old = header(*handle);
    // Read now, because the old header may be freed before the new one is filled in.
    if (!context) context = old->context;
    if (old->size >= size && old->uses == 1) {
      if (old->dispose) old->dispose(*handle);
      old->type = type;
      old->context = context;
      old->uses = 1;
      old->dispose = nullptr;
      return *handle;
    }
    Zolt_dispose(handle);
  }
  auto* h = static_cast<Header*>(std::malloc(sizeof(Header) + size));
  if (!h) return nullptr;
  h->type = type;
  h->size = size;
  h->context = context;
  h->uses = 1;
  h->reserved = 0;
  h->dispose = nullptr;
  void* payload = h + 1;
  if (handle) *handle = payload;
  return payload;
}

// Drops one reference. The last one frees the block and nulls the handle; while others remain, the
// handle keeps its value. The hook runs before the wipe, since it reads pointers out of the
// payload.
void Zolt_dispose(void** handle) {
  if (!handle || !*handle) return;
  Header* h = header(*handle);
  if (--h->uses >= 1) return;
  if (h->dispose) h->dispose(*handle);
  zolt::wipe(h, sizeof(Header) + h->size);
  std::free(h);
  *handle = nullptr;
}

void Zolt_link(void* object) {
  if (object) header(object)->uses++;
}

int32_t Zolt_getType(const void* object) { return object ? (int32_t)header(object)->type : 0; }

void* Zolt_getContext(const void* object) { return object ? header(object)->context : nullptr; }

uint32_t Zolt_getCapacity(const void* object) { return object ? header(object)->size : 0; }

void Zolt_setDisposeHook(void* object, Zolt_DisposeHook hook) {
  if (object) header(object)->dispose = hook;
}

static uint32_t parent_of(uint32_t t) { return t < sizeof Zolt_RTI ? Zolt_RTI[t] : 0; }

// A negative type climbs that many levels: for an object of type 8, -1 gives 7 and -2 gives 6,
// stopping at 0. Otherwise the result is the object's own type if the asked type is on its chain,
// or else -1.
int32_t Zolt_isA(const void* object, int32_t type) {
  uint32_t own = zolt::type_of(object);
  if (type < 0) {
    uint32_t t = own;
    for (int32_t i = 0; i < -(int64_t)type && t != 0; i++) t = parent_of(t);
    return (int32_t)t;
  }
  // Every type descends from 0; the table has no cycles, but the walk is bounded anyway.
  uint32_t t = own;
  for (int i = 0; i < 16; i++) {
    if (t == (uint32_t)type) return (int32_t)own;
    if (t == 0) break;
    t = parent_of(t);
  }
  return -1;
}

int32_t Zolt_copy(void** handle, const void* source) {
  uint32_t t = zolt::type_of(source);
  if (!source || parent_of(t) != ZOLT_T_DIGEST || t == ZOLT_T_MD5SHA) return ZOLT_ERR_TYPE;
  // Without this test Zolt_new could reuse the source block itself as the destination and run its
  // hook.
  if (handle && *handle == source) return 0;
  const Header* sh = header(source);
  uint32_t size = sh->size;
  void* p = Zolt_new(handle, sh->context, t, size);
  if (!p) return ZOLT_ERR_MEMORY;
  header(p)->dispose = sh->dispose;
  std::memcpy(p, source, size);
  return 0;
}

// Hash states report their block size, not their digest length: SHA-256 gives 64 bytes or 512
// bits. Null gives 0, and a type with no size gives an error.
static int32_t size_of(const void* object, bool bits) {
  if (!object) return 0;
  int32_t m = bits ? 8 : 1;
  switch (header(object)->type) {
    case ZOLT_T_DIGEST16:
      return 16 * m;
    case ZOLT_T_MD5:
    case ZOLT_T_SHA1:
    case ZOLT_T_SHA256:
      return 64 * m;
    case ZOLT_T_SHA384:
    case ZOLT_T_SHA512:
      return 128 * m;
    case ZOLT_T_AES_KEY:
      return (int32_t)static_cast<const zolt::AesKey*>(object)->blockLen * m;
    default:
      break;
  }
  if (Zolt_isA(object, ZOLT_T_PUBKEY) >= 0) return zolt::pk_size(object, bits);
  return ZOLT_ERR_ARGUMENT;
}

int32_t Zolt_getSize(const void* object) { return size_of(object, false); }
int32_t Zolt_getBitSize(const void* object) { return size_of(object, true); }

/* ---- Contexts ------------------------------------------------------------------------- */

void defaultContext_disposeHook(void* payload) {
  auto* c = static_cast<zolt::SwContext*>(payload);
  Zolt_dispose(&c->rng);
}

// Zolt_rng compares the start of a generator with its own copy of this text, so the two must stay
// identical, terminating zero included.
static const char kUnseeded[] = "(( THIS OBJECT CAN'T PROVIDE RANDOMNESS ))";
static_assert(sizeof kUnseeded == 43);

int32_t Zolt_internalGetDefaultContext(void** handle, uint32_t flags) {
  auto* c = static_cast<zolt::SwContext*>(
      Zolt_new(handle, nullptr, ZOLT_T_SW_CONTEXT, sizeof(zolt::SwContext)));
  if (!c) return ZOLT_ERR_MEMORY;
  header(c)->dispose = defaultContext_disposeHook;
  // Zolt_new leaves the payload uncleared, and Zolt_rngNew would take a stale pointer here for an
  // object to reuse. The dispose hook reads this field too.
  c->rng = nullptr;
  c->poolCount = 0;
  c->samples = 0;
  std::memset(c->pool, 0, sizeof c->pool);
  int32_t r = Zolt_rngNew(&c->rng, c, 128, 30);
  if (r < 0) {
    void* h = c;
    Zolt_dispose(&h);
    if (handle) *handle = nullptr;
    return r;
  }
  auto* g = static_cast<zolt::Rng*>(c->rng);
  if (flags & 1) {
    g->seeded = 0;
    std::memcpy(g, kUnseeded, sizeof kUnseeded);
  } else {
    r = Zolt_rngSeed(g, nullptr, 20);
    if (r < 0) return r;
  }
  return 0;
}

int32_t Zolt_getDefaultContext(void** handle) { return Zolt_internalGetDefaultContext(handle, 0); }
int32_t Zolt_getUnseededSwContext(void** handle) {
  return Zolt_internalGetDefaultContext(handle, 1);
}

void tqzContext_disposeHook(void* payload) {
  void** block = static_cast<void**>(payload);
  if (*block) {
    // Zolt_dispose wipes only the payload, which is just this pointer, so the block behind it is
    // wiped here.
    zolt::wipe(*block, 44);
    std::free(*block);
    *block = nullptr;
  }
}

int32_t Zolt_getTQZContext(void** handle) {
  void** p = static_cast<void**>(Zolt_new(handle, nullptr, ZOLT_T_TQZ_CONTEXT, sizeof(void*)));
  if (!p) return ZOLT_ERR_MEMORY;
  header(p)->dispose = tqzContext_disposeHook;
  *p = std::calloc(1, 44);
  if (!*p) {
    void* h = p;
    Zolt_dispose(&h);
    if (handle) *handle = nullptr;
    return ZOLT_ERR_MEMORY;
  }
  std::memcpy(static_cast<uint8_t*>(*p) + 20, "Hello", 5);
  return 0;
}

/* ---- Option lists --------------------------------------------------------------------- */

static zolt::OptionList* options_of(const void* object) {
  if (!object) return nullptr;
  switch (header(object)->type) {
    case ZOLT_T_DES_KEY:
      return &static_cast<zolt::DesKey*>(const_cast<void*>(object))->options;
    case ZOLT_T_AES_KEY:
      return &static_cast<zolt::AesKey*>(const_cast<void*>(object))->options;
    case 67:
    case 68: {
      // The list sits in the last bytes of the payload. A reused block may be larger than was
      // asked for, so code that sets up these types must also place the list by the header's size.
      uint32_t size = header(object)->size;
      if (size < sizeof(zolt::OptionList)) return nullptr;
      return reinterpret_cast<zolt::OptionList*>(const_cast<uint8_t*>(
          static_cast<const uint8_t*>(object) + size - sizeof(zolt::OptionList)));
    }
    default:
      return nullptr;
  }
}

static Zolt_Option* find_option(zolt::OptionList* ol, uint32_t id) {
  for (uint32_t i = 0; i < ol->count; i++)
    if (ol->list[i].id == id) return &ol->list[i];
  return nullptr;
}

static bool is_flagset(uint32_t id) { return id > 0x40000000u; }

// Flag sets, and options asked for with -1, return the stored value. Otherwise the answer is a
// comparison: with 5 stored, asking for 5 gives 1 and 6 gives 0.
int32_t Zolt_getOption(const void* object, uint32_t id, int32_t value) {
  if (!object) return ZOLT_ERR_DATA;
  zolt::OptionList* ol = options_of(object);
  if (!ol) return ZOLT_ERR_TYPE;
  Zolt_Option* o = find_option(ol, id);
  if (!o) return ZOLT_ERR_NOT_FOUND;
  if (is_flagset(id) || value == -1) return (int32_t)o->value;
  return o->value == (uint32_t)value ? 1 : 0;
}

// Without force a flag set gains bits, so 1 followed by 4 leaves 5; with force, or for a plain
// option, the value is replaced. An existing option returns its new value, a newly added one 0. If
// realloc fails the old list stays as it was.
int32_t forceOption(void* object, uint32_t id, int32_t value, int32_t force) {
  if (!object) return ZOLT_ERR_DATA;
  zolt::OptionList* ol = options_of(object);
  if (!ol) return ZOLT_ERR_TYPE;
  if (Zolt_Option* o = find_option(ol, id)) {
    if (!force && is_flagset(id))
      o->value |= (uint32_t)value;
    else
      o->value = (uint32_t)value;
    return (int32_t)o->value;
  }
  auto* grown =
      static_cast<Zolt_Option*>(std::realloc(ol->list, (ol->count + 1) * sizeof(Zolt_Option)));
  if (!grown) return ZOLT_ERR_MEMORY;
  grown[ol->count] = {id, (uint32_t)value};
  ol->list = grown;
  ol->count++;
  return 0;
}

int32_t Zolt_setOption(void* object, uint32_t id, int32_t value) {
  return forceOption(object, id, value, 0);
}

int32_t Zolt_unsetOption(void* object, uint32_t id, int32_t value) {
  int32_t r = Zolt_getOption(object, id, value);
  // A stored value with its top bit set comes back negative, so the sign alone does not mean an
  // error.
  if (r < 0 && ZOLT_IS_ERROR(r)) return r;
  zolt::OptionList* ol = options_of(object);
  Zolt_Option* o = find_option(ol, id);
  // Forced, because an ordinary set would OR the remaining bits in and clear nothing. Unsetting 2
  // from 7 leaves 5; the entry stays even when its value reaches 0.
  if (is_flagset(id)) return forceOption(object, id, (int32_t)(o->value & ~(uint32_t)value), 1);
  if (value != -1 && o->value != (uint32_t)value) return 0;
  size_t at = (size_t)(o - ol->list);
  std::memmove(o, o + 1, (ol->count - at - 1) * sizeof(Zolt_Option));
  ol->count--;
  // The empty case frees the array itself, as realloc to zero bytes has no portable meaning. If
  // shrinking fails, the larger block simply stays in use.
  if (ol->count == 0) {
    std::free(ol->list);
    ol->list = nullptr;
  } else if (auto* shrunk = static_cast<Zolt_Option*>(
                 std::realloc(ol->list, ol->count * sizeof(Zolt_Option)))) {
    ol->list = shrunk;
  }
  return 1;
}

int32_t optionCount(const void* object, Zolt_Option** list) {
  zolt::OptionList* ol = options_of(object);
  if (!ol) return ZOLT_ERR_TYPE;
  if (list) *list = ol->list;
  return (int32_t)ol->count;
}

// The object takes the array over without copying it. It must come from malloc or realloc, because
// later changes resize it and symkey_disposeHook frees it.
int32_t setOptionPtr(void* object, Zolt_Option* array, int32_t count) {
  zolt::OptionList* ol = options_of(object);
  if (!ol) return ZOLT_ERR_TYPE;
  ol->list = array;
  ol->count = (uint32_t)count;
  return count;
}

char** Zolt__label_address(void* object) {
  switch (zolt::type_of(object)) {
    case ZOLT_T_KEY_ENTRY:
    case ZOLT_T_CERT:
    case ZOLT_T_BLOB:
      // This holds only while the label pointer is the first member of these payloads.
      return static_cast<char**>(object);
    default:
      return nullptr;
  }
}

// Returns the length only if the whole text fitted. With size 5, "hello" leaves "hell" in the
// buffer and returns -1, since the terminating zero needs the fifth byte.
int32_t Zolt_snprintf(char* buffer, size_t size, const char* format, ...) {
  if (size == 0) return -1;
  buffer[0] = 0;
  va_list ap;
  va_start(ap, format);
  int r = std::vsnprintf(buffer, size, format, ap);
  va_end(ap);
  if (r < 0) return r;
  if ((size_t)r < size) return r;
  return -1;
}

}  // extern "C"

namespace zolt {

void symkey_disposeHook(void* payload) {
  OptionList* ol = options_of(payload);
  if (ol && ol->list) {
    wipe(ol->list, ol->count * sizeof(Zolt_Option));
    std::free(ol->list);
    ol->list = nullptr;
    ol->count = 0;
  }
}

void* make(void** handle, void* context, uint32_t type, uint32_t size) {
  return Zolt_new(handle, context, type, size);
}

}  // namespace zolt
