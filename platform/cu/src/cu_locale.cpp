// Locale helpers: making the environment's locale usable, reporting the process's locale and
// the UTF-8 form of a locale name.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <locale.h>
#include <mutex>
#include <new>
#include <string>
#include <string_view>

#include "cu_types_err.h"
#include "vn/cu_sys.h"

using namespace vn::cusys;

namespace {

// setlocale(…, NULL) hands out static storage that the next setlocale call overwrites.
std::mutex locale_mutex;

// The order here fixes the meaning of li_category: index 0 is LC_CTYPE and index 5 is LC_MESSAGES.
const int kCategories[CU_LOCALE_CATEGORIES] = {LC_CTYPE,    LC_NUMERIC,  LC_TIME,
                                               LC_COLLATE,  LC_MONETARY, LC_MESSAGES};

// Tries the name by building a separate locale object, which leaves the process's current locale
// unchanged.
bool loadable(int mask, const char *name)
{
    locale_t l = newlocale(mask, name, static_cast<locale_t>(0));
    if (l == static_cast<locale_t>(0)) return false;
    freelocale(l);
    return true;
}

}  // namespace

extern "C" {

// Removes each locale variable whose value cannot be loaded, since one such value can make
// setlocale with an empty name fail. Returns the number removed, or -1 if unsetenv fails, with
// earlier removals kept. It changes the environment, so call it before other threads read or write
// that.
int cu_prepare_locale_1(void)
{
    struct Var {
        const char *name;
        int mask;
    };
    static const Var vars[] = {
        {"LC_ALL", LC_ALL_MASK},         {"LC_CTYPE", LC_CTYPE_MASK},
        {"LC_NUMERIC", LC_NUMERIC_MASK}, {"LC_TIME", LC_TIME_MASK},
        {"LC_COLLATE", LC_COLLATE_MASK}, {"LC_MONETARY", LC_MONETARY_MASK},
        {"LC_MESSAGES", LC_MESSAGES_MASK}, {"LANG", LC_ALL_MASK},
    };
    int removed = 0;
    for (const Var &v : vars) {
        const char *value = getenv(v.name);
        // Unset and empty variables are skipped. With LC_ALL naming a locale that is not installed
        // and LANG=C, only LC_ALL goes and the result is 1.
        if (value == nullptr || *value == '\0' || loadable(v.mask, value)) continue;
        if (unsetenv(v.name) != 0) {
            fail_system("cu_prepare_locale_1", "unsetenv", errno);
            return -1;
        }
        ++removed;
    }
    return removed;
}

int cu_get_locale_info_1(cu_locale_info_t **info)
{
    if (info == nullptr) {
        fail_arg("cu_get_locale_info_1");
        return -1;
    }
    std::string names[CU_LOCALE_CATEGORIES];
    std::string codeset;
    try {
        // The names are copied into strings while the lock is held, because setlocale's storage
        // may be overwritten later.
        std::lock_guard<std::mutex> lock(locale_mutex);
        for (int i = 0; i < CU_LOCALE_CATEGORIES; ++i) {
            const char *n = setlocale(kCategories[i], nullptr);
            names[i] = n ? n : "C";
        }
        const char *cs = nl_langinfo(CODESET);
        codeset = cs ? cs : "";
    } catch (const std::bad_alloc &) {
        fail_nomem("cu_get_locale_info_1");
        return -1;
    }
    // One block: the record, then its seven texts.
    size_t size = sizeof(cu_locale_info_t) + codeset.size() + 1;
    // Each text is counted with its NUL; this sum must match what put writes below.
    for (const std::string &n : names) size += n.size() + 1;
    auto *block = static_cast<char *>(malloc(size));
    if (block == nullptr) {
        fail_nomem("cu_get_locale_info_1");
        return -1;
    }
    auto *li = reinterpret_cast<cu_locale_info_t *>(block);
    char *p = block + sizeof(cu_locale_info_t);
    // Copies one text with its NUL to p, moves p past it and returns where the copy starts.
    // Characters need no alignment, so the texts can follow the record directly.
    auto put = [&p](const std::string &s) {
        char *at = p;
        memcpy(at, s.c_str(), s.size() + 1);
        p += s.size() + 1;
        return at;
    };
    for (int i = 0; i < CU_LOCALE_CATEGORIES; ++i) li->li_category[i] = put(names[i]);
    li->li_codeset = put(codeset);
    *info = li;
    return 0;
}

// The texts lie inside the record's block, so one free releases everything; null is accepted.
void cu_rel_locale_info_1(cu_locale_info_t *info) { free(info); }

// Builds the UTF-8 name by cutting off modifier and code set, then joining the rest again:
// "de_DE.ISO-8859-15@euro" splits into "de_DE" and "euro" and gives "de_DE.UTF-8@euro". The name
// is only formed, not checked for being installed. Release the result with cu_rel_utf8_locale_1.
int cu_get_utf8_locale_1(const char *locale, char **utf8)
{
    auto refuse = [] {
        fail_arg("cu_get_utf8_locale_1");
        return -1;
    };
    if (utf8 == nullptr || locale == nullptr) return refuse();
    size_t len = strnlen(locale, CU_LOCALE_NAME_MAX + 1);
    if (len == 0 || len > CU_LOCALE_NAME_MAX || locale[0] == '.') return refuse();
    for (size_t i = 0; i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(locale[i]);
        // Refuses spaces, control characters and slashes; bytes from 0x80 up pass.
        if (c <= ' ' || c == 0x7f || c == '/') return refuse();
    }
    std::string_view name(locale, len);
    std::string_view modifier;
    // The modifier is cut first so that a dot inside it is not taken for the start of a code set.
    if (size_t at = name.find('@'); at != std::string_view::npos) {
        modifier = name.substr(at + 1);
        name = name.substr(0, at);
    }
    // Whatever code set the name carries, the UTF-8 form replaces it.
    if (size_t dot = name.find('.'); dot != std::string_view::npos) name = name.substr(0, dot);
    // Catches a name that was only a modifier, such as "@euro".
    if (name.empty()) return refuse();
    // language[_territory] + ".UTF-8" + "@modifier": at most the name's length plus 7 bytes
    char buf[CU_LOCALE_NAME_MAX + 8];
    // Both names become "C.UTF-8", and a modifier on them is dropped.
    if (name == "C" || name == "POSIX")
        snprintf(buf, sizeof buf, "C.UTF-8");
    else
        snprintf(buf, sizeof buf, "%.*s.UTF-8%s%.*s", static_cast<int>(name.size()), name.data(),
                 modifier.empty() ? "" : "@", static_cast<int>(modifier.size()), modifier.data());
    char *copy = strdup(buf);
    if (copy == nullptr) {
        fail_nomem("cu_get_utf8_locale_1");
        return -1;
    }
    *utf8 = copy;
    return 0;
}

void cu_rel_utf8_locale_1(char *utf8) { free(utf8); }

}  // extern "C"
