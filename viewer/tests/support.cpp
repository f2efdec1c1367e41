#include "support.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <png.h>
#include <poll.h>
#include <grp.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace viewer_test {

std::uint32_t hash(std::uint64_t seed, std::uint64_t i) {
    std::uint64_t v = seed * 0x9E3779B97F4A7C15ull + i + 0x632BE59BD9B4E019ull;
    v ^= v >> 30;
    v *= 0xBF58476D1CE4E5B9ull;
    v ^= v >> 27;
    v *= 0x94D049BB133111EBull;
    v ^= v >> 31;
    return static_cast<std::uint32_t>(v);
}

bytes frame_file(const bytes &body, std::uint32_t cnt, std::uint8_t type) {
    bytes f(28 + 38428, 0);
    const std::uint8_t magic[4] = {0x1B, 0xB1, 0xB1, 0x1B};
    std::copy(magic, magic + 4, f.begin());
    for (int i = 0; i < 4; ++i) f[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(cnt >> (8 * i));
    f[12] = type;
    std::copy(body.begin(), body.begin() + static_cast<long>(std::min<std::size_t>(body.size(), 38428)), f.begin() + 28);
    return f;
}

namespace {

void on_png_error(png_structp png, png_const_charp message) {
    *static_cast<std::string *>(png_get_error_ptr(png)) = message;
    png_longjmp(png, 1);
}

// Only plain data here: libpng leaves through longjmp on an error.
bool decode(std::FILE *in, png_picture *p, std::string *error, unsigned char *rows, std::size_t room) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, error, on_png_error, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, in);
    png_read_info(png, info);
    p->width = static_cast<int>(png_get_image_width(png, info));
    p->height = static_cast<int>(png_get_image_height(png, info));
    p->bit_depth = png_get_bit_depth(png, info);
    p->color_type = png_get_color_type(png, info);
    const std::size_t stride = png_get_rowbytes(png, info);
    if (stride * static_cast<std::size_t>(p->height) > room) {
        png_error(png, "picture larger than the test expects");
    }
    for (int y = 0; y < p->height; ++y) {
        png_read_row(png, rows + stride * static_cast<std::size_t>(y), nullptr);
    }
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

}  // namespace

png_picture read_png(const std::string &path) {
    png_picture p;
    std::FILE *in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) {
        p.error = path + ": " + std::strerror(errno);
        return p;
    }
    std::vector<unsigned char> rows(8u << 20);
    p.ok = decode(in, &p, &p.error, rows.data(), rows.size());
    std::fclose(in);
    if (!p.ok || p.color_type != PNG_COLOR_TYPE_GRAY) {
        p.ok = false;
        return p;
    }
    const std::size_t n = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    p.samples.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        p.samples[i] = p.bit_depth == 16 ? static_cast<unsigned>(rows[2 * i]) << 8 | rows[2 * i + 1] : rows[i];
    }
    return p;
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const bytes &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
    ASSERT_TRUE(out.good()) << path;
}

bool exists(const std::string &path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> entries(const std::string &folder) {
    std::vector<std::string> names;
    DIR *d = opendir(folder.c_str());
    if (d == nullptr) return names;
    while (const dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

[[noreturn]] void exec_view(const std::string &view, const std::vector<std::string> &args, const run_options &o) {
    if (o.file_size_limit >= 0) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{static_cast<rlim_t>(o.file_size_limit), static_cast<rlim_t>(o.file_size_limit)};
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    if (o.uid >= 0 && (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(o.uid)) != 0 ||
                       setuid(static_cast<uid_t>(o.uid)) != 0)) {
        std::perror("setuid");
        _exit(126);
    }
    std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    env.insert(env.end(), o.env.begin(), o.env.end());
    std::vector<char *> argv, envp;
    std::string program = view;
    argv.push_back(program.data());
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (std::string &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    std::perror("execve");
    _exit(127);
}

// Reads both descriptors to their end (-1: not used).
void drain(int a, std::string *out_a, int b, std::string *out_b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    std::string *outs[2] = {out_a, out_b};
    int open_fds = (a >= 0) + (b >= 0);
    while (open_fds > 0) {
        if (poll(fds, 2, 30000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                outs[i]->append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);   // EIO on a terminal's master: the child is gone
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
}

}  // namespace

run_result run_view(const std::vector<std::string> &args, const run_options &o) {
    run_result r;
    // A run as another user starts a copy in a folder of its own: the build
    // folder may be out of that user's reach (a clone in root's home or in a
    // mktemp -d folder, mode 0700).
    std::string view = QX_VIEW, copy_dir;
    if (o.uid >= 0) {
        std::string tmpl = ::testing::TempDir() + "qx_view_bin.XXXXXX";
        if (mkdtemp(tmpl.data()) == nullptr || chmod(tmpl.c_str(), 0755) != 0) return r;
        copy_dir = tmpl;
        const std::string image = read_file(view);
        view = copy_dir + "/qx_view";
        std::ofstream(view, std::ios::binary) << image;
        if (chmod(view.c_str(), 0755) != 0) return r;
    }
    pid_t pid = -1;
    if (o.pty) {
        int master = -1;
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = 80;
        pid = forkpty(&master, nullptr, nullptr, &ws);
        if (pid == 0) exec_view(view, args, o);
        drain(master, &r.out, -1, nullptr);
    } else {
        int out[2], err[2];
        if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return r;
        pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            dup2(err[1], 2);
            const int null_in = open("/dev/null", O_RDONLY);
            dup2(null_in, 0);
            exec_view(view, args, o);
        }
        close(out[1]);
        close(err[1]);
        drain(out[0], &r.out, err[0], &r.err);
    }
    int st = 0;
    if (pid > 0 && waitpid(pid, &st, 0) == pid) {
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    if (!copy_dir.empty()) {
        unlink(view.c_str());
        rmdir(copy_dir.c_str());
    }
    return r;
}

void folder_test::SetUp() {
    // In the test framework's temporary folder: TMPDIR when it is set.
    std::string tmpl = ::testing::TempDir() + "qx_view_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << std::strerror(errno);
    dir = tmpl;
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
}

void folder_test::TearDown() {
    if (dir.empty()) return;
    nftw(
        dir.c_str(),
        [](const char *p, const struct stat *, int, FTW *) {
            chmod(p, 0700);
            return 0;
        },
        16, FTW_PHYS);
    nftw(dir.c_str(), [](const char *p, const struct stat *, int, FTW *) { return remove(p); }, 16,
         FTW_DEPTH | FTW_PHYS);
}

}  // namespace viewer_test
