// Counts a program's heap allocations by who made them: a library preloaded
// into the program that stands in for malloc, calloc, realloc, free, the
// aligned allocators and C++'s operator new and delete, forwards each call to
// the C library's allocator and attributes it to the object (main program,
// libusb, the C library, ...) that holds the immediate caller's code.
//
// At exit the counts are written to the file named by BENCH_ALLOC_COUNT, one
// line per object:
//   object<TAB>NAME<TAB>ALLOCATIONS<TAB>BYTES<TAB>FREES
// where NAME is "(main program)" for the program itself, and, for the main
// program, the first distinct call sites (offsets into it, for addr2line):
//   caller<TAB>OFFSET
//
// Only the immediate caller counts: an allocation that a library makes on
// the program's behalf (stdio's buffer for stdout, say) is the library's.
// operator new that fails aborts instead of throwing; this is for measuring,
// not for production.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

extern void *__libc_malloc(size_t size);
extern void *__libc_calloc(size_t n, size_t size);
extern void *__libc_realloc(void *p, size_t size);
extern void __libc_free(void *p);
extern void *__libc_memalign(size_t align, size_t size);

enum { objects_max = 64, callers_max = 16 };

struct object_count {
    const struct link_map *map;   // NULL: caller in no known object
    unsigned long allocs;
    unsigned long bytes;
    unsigned long frees;
};

static struct object_count objects[objects_max];
static int nobjects;
static uintptr_t main_callers[callers_max];
static int nmain_callers;
static char table_lock;

// Set while this thread is inside the counter, so that whatever the lookup
// itself allocates is forwarded without being counted.
static __thread int busy __attribute__((tls_model("initial-exec")));

static void lock(void) {
    while (__atomic_test_and_set(&table_lock, __ATOMIC_ACQUIRE)) {
    }
}

static void unlock(void) { __atomic_clear(&table_lock, __ATOMIC_RELEASE); }

static void count(const void *caller, size_t bytes, int is_free) {
    if (busy != 0) {
        return;
    }
    busy = 1;
    Dl_info info;
    struct link_map *map = NULL;
    if (dladdr1(caller, &info, (void **)&map, RTLD_DL_LINKMAP) == 0) {
        map = NULL;
    }
    lock();
    int i = 0;
    while (i < nobjects && objects[i].map != map) {
        ++i;
    }
    if (i == nobjects && nobjects < objects_max) {
        objects[nobjects].map = map;
        ++nobjects;
    }
    if (i < nobjects) {
        if (is_free != 0) {
            ++objects[i].frees;
        } else {
            ++objects[i].allocs;
            objects[i].bytes += bytes;
        }
    }
    if (is_free == 0 && map != NULL && map->l_name != NULL && map->l_name[0] == '\0') {
        const uintptr_t offset = (uintptr_t)caller - (uintptr_t)map->l_addr;
        int k = 0;
        while (k < nmain_callers && main_callers[k] != offset) {
            ++k;
        }
        if (k == nmain_callers && nmain_callers < callers_max) {
            main_callers[nmain_callers++] = offset;
        }
    }
    unlock();
    busy = 0;
}

#define CALLER __builtin_extract_return_addr(__builtin_return_address(0))

void *malloc(size_t size) {
    count(CALLER, size, 0);
    return __libc_malloc(size);
}

void *calloc(size_t n, size_t size) {
    count(CALLER, n * size, 0);
    return __libc_calloc(n, size);
}

void *realloc(void *p, size_t size) {
    count(CALLER, size, 0);
    return __libc_realloc(p, size);
}

void *reallocarray(void *p, size_t n, size_t size) {
    count(CALLER, n * size, 0);
    if (size != 0 && n > (size_t)-1 / size) {
        return NULL;
    }
    return __libc_realloc(p, n * size);
}

void free(void *p) {
    if (p != NULL) {
        count(CALLER, 0, 1);
    }
    __libc_free(p);
}

void *memalign(size_t align, size_t size) {
    count(CALLER, size, 0);
    return __libc_memalign(align, size);
}

void *aligned_alloc(size_t align, size_t size) {
    count(CALLER, size, 0);
    return __libc_memalign(align, size);
}

void *valloc(size_t size) {
    count(CALLER, size, 0);
    return __libc_memalign((size_t)sysconf(_SC_PAGESIZE), size);
}

int posix_memalign(void **out, size_t align, size_t size) {
    count(CALLER, size, 0);
    if (align < sizeof(void *) || (align & (align - 1)) != 0) {
        return 22;   // EINVAL
    }
    void *p = __libc_memalign(align, size);
    if (p == NULL) {
        return 12;   // ENOMEM
    }
    *out = p;
    return 0;
}

// C++'s allocation functions, by their mangled names, so that `new` in the
// program's own code counts as the program's and not as libstdc++'s.
static void *new_or_abort(void *p) {
    if (p == NULL) {
        abort();
    }
    return p;
}

// std::nothrow_t is passed by reference, std::align_val_t as a size_t.
void *_Znwm(size_t size);
void *_Znam(size_t size);
void *_ZnwmRKSt9nothrow_t(size_t size, const void *tag);
void *_ZnamRKSt9nothrow_t(size_t size, const void *tag);
void *_ZnwmSt11align_val_t(size_t size, size_t align);
void *_ZnamSt11align_val_t(size_t size, size_t align);
void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void *tag);
void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void *tag);
void _ZdlPv(void *p);
void _ZdaPv(void *p);
void _ZdlPvm(void *p, size_t size);
void _ZdaPvm(void *p, size_t size);
void _ZdlPvRKSt9nothrow_t(void *p, const void *tag);
void _ZdaPvRKSt9nothrow_t(void *p, const void *tag);
void _ZdlPvSt11align_val_t(void *p, size_t align);
void _ZdaPvSt11align_val_t(void *p, size_t align);
void _ZdlPvmSt11align_val_t(void *p, size_t size, size_t align);
void _ZdaPvmSt11align_val_t(void *p, size_t size, size_t align);

void *_Znwm(size_t size) {
    count(CALLER, size, 0);
    return new_or_abort(__libc_malloc(size != 0 ? size : 1));
}

void *_Znam(size_t size) {
    count(CALLER, size, 0);
    return new_or_abort(__libc_malloc(size != 0 ? size : 1));
}

void *_ZnwmRKSt9nothrow_t(size_t size, const void *tag) {
    (void)tag;
    count(CALLER, size, 0);
    return __libc_malloc(size != 0 ? size : 1);
}

void *_ZnamRKSt9nothrow_t(size_t size, const void *tag) {
    (void)tag;
    count(CALLER, size, 0);
    return __libc_malloc(size != 0 ? size : 1);
}

void *_ZnwmSt11align_val_t(size_t size, size_t align) {
    count(CALLER, size, 0);
    return new_or_abort(__libc_memalign(align, size != 0 ? size : 1));
}

void *_ZnamSt11align_val_t(size_t size, size_t align) {
    count(CALLER, size, 0);
    return new_or_abort(__libc_memalign(align, size != 0 ? size : 1));
}

void *_ZnwmSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void *tag) {
    (void)tag;
    count(CALLER, size, 0);
    return __libc_memalign(align, size != 0 ? size : 1);
}

void *_ZnamSt11align_val_tRKSt9nothrow_t(size_t size, size_t align, const void *tag) {
    (void)tag;
    count(CALLER, size, 0);
    return __libc_memalign(align, size != 0 ? size : 1);
}

#define DELETE_BODY(p)              \
    do {                            \
        if ((p) != NULL) {          \
            count(CALLER, 0, 1);    \
        }                           \
        __libc_free(p);             \
    } while (0)

void _ZdlPv(void *p) { DELETE_BODY(p); }
void _ZdaPv(void *p) { DELETE_BODY(p); }
void _ZdlPvm(void *p, size_t size) {
    (void)size;
    DELETE_BODY(p);
}
void _ZdaPvm(void *p, size_t size) {
    (void)size;
    DELETE_BODY(p);
}
void _ZdlPvRKSt9nothrow_t(void *p, const void *tag) {
    (void)tag;
    DELETE_BODY(p);
}
void _ZdaPvRKSt9nothrow_t(void *p, const void *tag) {
    (void)tag;
    DELETE_BODY(p);
}
void _ZdlPvSt11align_val_t(void *p, size_t align) {
    (void)align;
    DELETE_BODY(p);
}
void _ZdaPvSt11align_val_t(void *p, size_t align) {
    (void)align;
    DELETE_BODY(p);
}
void _ZdlPvmSt11align_val_t(void *p, size_t size, size_t align) {
    (void)size;
    (void)align;
    DELETE_BODY(p);
}
void _ZdaPvmSt11align_val_t(void *p, size_t size, size_t align) {
    (void)size;
    (void)align;
    DELETE_BODY(p);
}

static void put(int fd, const char *s) {
    size_t n = strlen(s);
    while (n > 0) {
        const ssize_t w = write(fd, s, n);
        if (w <= 0) {
            return;
        }
        s += w;
        n -= (size_t)w;
    }
}

__attribute__((destructor)) static void report(void) {
    const char *path = getenv("BENCH_ALLOC_COUNT");
    if (path == NULL || path[0] == '\0') {
        return;
    }
    busy = 1;
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        busy = 0;
        return;
    }
    char line[600];
    lock();
    for (int i = 0; i < nobjects; ++i) {
        const struct link_map *map = objects[i].map;
        const char *name = map == NULL                                    ? "(unknown)"
                           : map->l_name == NULL || map->l_name[0] == '\0' ? "(main program)"
                                                                           : map->l_name;
        snprintf(line, sizeof line, "object\t%s\t%lu\t%lu\t%lu\n", name, objects[i].allocs,
                 objects[i].bytes, objects[i].frees);
        put(fd, line);
    }
    for (int k = 0; k < nmain_callers; ++k) {
        snprintf(line, sizeof line, "caller\t0x%lx\n", (unsigned long)main_callers[k]);
        put(fd, line);
    }
    unlock();
    close(fd);
    busy = 0;
}
