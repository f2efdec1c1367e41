// Objects for the heap check to judge: built once per case, each build makes
// one kind of heap allocation (HEAP_CASE_name), or none (HEAP_CASE_none),
// the way the tool would if it allocated. The functions have external
// linkage and hand their result out, so that the compiler keeps each call.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <malloc.h>
#include <sys/types.h>

#if defined(HEAP_CASE_malloc)
void *heap_case(std::size_t n) { return std::malloc(n); }
#elif defined(HEAP_CASE_calloc)
// The element size is fixed at 4, so n = 3 asks for 12 zeroed bytes.
void *heap_case(std::size_t n) { return std::calloc(n, 4); }
#elif defined(HEAP_CASE_realloc)
// A null p makes this a plain allocation. If growing fails, the old block stays valid and still
// belongs to the caller.
void *heap_case(void *p, std::size_t n) { return std::realloc(p, n); }
#elif defined(HEAP_CASE_reallocarray)
void *heap_case(void *p, std::size_t n) { return reallocarray(p, n, 8); }
#elif defined(HEAP_CASE_free)
void heap_case(void *p) { std::free(p); }
#elif defined(HEAP_CASE_posix_memalign)
void *heap_case(std::size_t n) {
    void *p = nullptr;
    // Failure is reported through the return value, and p can't be relied on then, so the result
    // is tested before p is handed out.
    return posix_memalign(&p, 64, n) == 0 ? p : nullptr;
}
#elif defined(HEAP_CASE_aligned_alloc)
void *heap_case(std::size_t n) { return std::aligned_alloc(64, n); }
#elif defined(HEAP_CASE_memalign)
void *heap_case(std::size_t n) { return memalign(64, n); }
#elif defined(HEAP_CASE_valloc)
void *heap_case(std::size_t n) { return valloc(n); }
#elif defined(HEAP_CASE_pvalloc)
void *heap_case(std::size_t n) { return pvalloc(n); }
#elif defined(HEAP_CASE_strdup)
char *heap_case(const char *s) { return strdup(s); }
#elif defined(HEAP_CASE_strndup)
// Copies at most 4 characters and adds a terminator, so "frame" becomes "fram" in 5 bytes.
char *heap_case(const char *s) { return strndup(s, 4); }
#elif defined(HEAP_CASE_asprintf)
char *heap_case(int v) {
    char *s = nullptr;
    // After a negative return the contents of s are undefined, hence the explicit null.
    return asprintf(&s, "cnt=%d", v) < 0 ? nullptr : s;
}
#elif defined(HEAP_CASE_getline)
ssize_t heap_case(char **line, std::size_t *size, std::FILE *f) { return getline(line, size, f); }
#elif defined(HEAP_CASE_new)
int *heap_case(int v) { return new int(v); }
#elif defined(HEAP_CASE_new_array)
int *heap_case(std::size_t n) { return new int[n]; }
#elif defined(HEAP_CASE_new_nothrow)
int *heap_case(int v) { return new (std::nothrow) int(v); }
#elif defined(HEAP_CASE_new_aligned)
// An alignment of 64 is above what plain operator new guarantees on common platforms, so from
// C++17 on the new expression picks the overload that takes an alignment.
struct alignas(64) block {
    unsigned char bytes[64];
};
block *heap_case() { return new block; }
#elif defined(HEAP_CASE_new_array_nothrow)
int *heap_case(std::size_t n) { return new (std::nothrow) int[n]; }
#elif defined(HEAP_CASE_delete)
void heap_case(int *p) { delete p; }
#elif defined(HEAP_CASE_string)
// A short result can fit inside the string object itself, but the length is known only at run
// time, so the allocating path has to be compiled in.
std::size_t heap_case(const char *s) { return (std::string(s) + ".bin").size(); }
#elif defined(HEAP_CASE_vector)
int heap_case(int n) {
    std::vector<int> v;
    for (int i = 0; i < n; ++i) {
        // Without a reserve, the vector reallocates as it grows. With n = 5 the function returns
        // 4; with n of 0 or less nothing is pushed and it returns 0.
        v.push_back(i);
    }
    return v.empty() ? 0 : v.back();
}
#elif defined(HEAP_CASE_exception)
void heap_case(int v) {
    if (v < 0) {
        // No new appears here, yet the C++ runtime obtains storage for the thrown object.
        throw v;
    }
}
#elif defined(HEAP_CASE_none)
// What the tool does instead: buffers on the stack, placement into them,
// views and copies.
struct reading {
    int cnt;
    int type;
};
std::size_t heap_case(char *out, std::size_t size, const char *name, int cnt) {
    std::array<unsigned char, 64> header{};
    // Copies at most 64 bytes and leaves out the terminator; a shorter name is followed by the
    // zeros set above.
    std::memcpy(header.data(), name, std::strlen(name) < header.size() ? std::strlen(name) : header.size());
    // Placement new needs storage aligned for the type, which a bare byte array does not promise.
    alignas(reading) unsigned char room[sizeof(reading)];
    const reading *r = new (room) reading{cnt, header[0]};
    const std::string_view shown(name);
    // The precision bounds the read, since a view carries no terminator. The result is the full
    // length even when out is too small: "qx" with cnt 1 gives "saved qx (cnt=1 type=113)", 25
    // characters, for any size.
    return static_cast<std::size_t>(std::snprintf(out, size, "saved %.*s (cnt=%d type=%d)",
                                                  static_cast<int>(shown.size()), shown.data(), r->cnt,
                                                  r->type));
}
#else
#error "HEAP_CASE_name: which allocation this build of the fixture makes"
#endif
