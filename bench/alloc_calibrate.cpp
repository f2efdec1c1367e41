// A check of the allocation counter: a program whose own code makes exactly
// five heap allocations (malloc, calloc, realloc, new, new[]) and lets the C
// library make one (strdup). The benchmark runs it under the counter and
// trusts the counter's figures for the tool only if it sees these.
#include <cstdlib>
#include <cstring>

namespace {

// Where every block goes, so that the compiler cannot leave an allocation out.
void *volatile sink = nullptr;

}  // namespace

int main() {
    void *a = std::malloc(24);
    sink = a;
    void *b = std::calloc(3, 8);
    sink = b;
    void *c = std::realloc(nullptr, 40);
    sink = c;
    int *d = new int(7);
    sink = d;
    int *e = new int[4];
    sink = e;
    char *s = strdup("calibration");
    sink = s;
    std::free(s);
    delete[] e;
    delete d;
    std::free(c);
    std::free(b);
    std::free(a);
    return 0;
}
