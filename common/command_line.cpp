#include "command_line.h"

#include <cstdio>
#include <cstring>
#include <limits>

#include "printable.h"

namespace common {

namespace {

bool starts_with_dashes(const char *s) { return s[0] == '-' && s[1] == '-'; }

// The option that `word` names: by its whole long name (up to any '=') or
// by its letter. `index` is its place in `options`, -1 for --help and -h,
// -2 for --version; false when it names none.
bool find_option(const char *word, const std::vector<option> &options, const command_form &form, int *index) {
    if (starts_with_dashes(word)) {
        const char *eq = std::strchr(word, '=');
        const std::size_t n = eq != nullptr ? static_cast<std::size_t>(eq - word) : std::strlen(word);
        const auto is = [word, n](const char *name) {
            return name != nullptr && std::strlen(name) == n && std::strncmp(word, name, n) == 0;
        };
        for (std::size_t i = 0; i < options.size(); ++i) {
            if (is(options[i].name)) {
                *index = static_cast<int>(i);
                return true;
            }
        }
        if (is("--help")) {
            *index = -1;
            return true;
        }
        if (form.version != nullptr && is("--version")) {
            *index = -2;
            return true;
        }
        return false;
    }
    for (std::size_t i = 0; i < options.size(); ++i) {
        if (options[i].letter != 0 && options[i].letter == word[1]) {
            *index = static_cast<int>(i);
            return true;
        }
    }
    if (word[1] == 'h') {
        *index = -1;
        return true;
    }
    return false;
}

template <typename T>
take_value decimal_take(T *out, T lo, T hi, const char *noun) {
    const std::string reason =
        std::string("not a ") + noun + " from " + std::to_string(lo) + " to " + std::to_string(hi);
    return [out, lo, hi, reason](const char *v) {
        std::int64_t x = 0;
        if (!parse_decimal(v, lo, hi, &x)) return std::string(reason);
        *out = static_cast<T>(x);
        return std::string();
    };
}

template <typename T>
take_value hex_take(T *out, T lo, T hi) {
    char reason[80];
    std::snprintf(reason, sizeof reason, "not a hexadecimal number from %llx to %llx",
                  static_cast<unsigned long long>(lo), static_cast<unsigned long long>(hi));
    return [out, lo, hi, text = std::string(reason)](const char *v) {
        std::uint64_t x = 0;
        if (!parse_hex(v, static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi), &x)) return text;
        *out = static_cast<T>(x);
        return std::string();
    };
}

}  // namespace

command_line read_command_line(int argc, const char *const *argv, const std::vector<option> &options,
                               const command_form &form) {
    command_line line;
    const std::string program = std::string(form.program) + ": ";
    const auto fail = [&line, &program](const std::string &why) {
        if (line.error.empty()) line.error = program + why;
    };
    bool ended = false;   // by "--"
    for (int i = 1; i < argc; ++i) {
        const char *word = argv[i];
        if (ended) {
            (form.rest ? line.rest : line.operands).emplace_back(word);
            continue;
        }
        if (std::strcmp(word, "--") == 0) {
            line.dashes = true;
            ended = true;
            if (!form.rest && !form.operands) fail("unknown option --");
            continue;
        }
        if (word[0] != '-' || word[1] == '\0') {
            if (form.operands) {
                line.operands.emplace_back(word);
            } else {
                fail("unexpected argument " + printable(word));
            }
            continue;
        }
        int index = 0;
        if (!find_option(word, options, form, &index)) {
            fail("unknown option " + printable(word));
            continue;
        }
        const bool is_long = starts_with_dashes(word);
        const char *eq = is_long ? std::strchr(word, '=') : nullptr;
        // What follows the option's name in the same word: after '=' for a
        // long one, after the letter for a short one.
        const char *attached = is_long ? (eq != nullptr ? eq + 1 : nullptr) : (word[2] != '\0' ? word + 2 : nullptr);
        const std::string name =
            is_long ? std::string(word, eq != nullptr ? static_cast<std::size_t>(eq - word) : std::strlen(word))
                    : std::string(word, 2);
        if (index < 0) {
            if (attached != nullptr) {
                // "-hx" is no help; "--help=x" is help given a value.
                is_long ? fail(name + " takes no value") : fail("unknown option " + printable(word));
            } else if (!line.help && !line.version) {
                (index == -1 ? line.help : line.version) = true;
            }
            continue;
        }
        const option &o = options[static_cast<std::size_t>(index)];
        if (o.value == nullptr) {
            if (attached != nullptr) {
                is_long ? fail(name + " takes no value") : fail("unknown option " + printable(word));
                continue;
            }
            if (const std::string why = o.take(""); !why.empty()) fail(std::string(name).append(": ").append(why));
            continue;
        }
        const char *value = attached;
        if (value == nullptr) {
            if (i + 1 >= argc || starts_with_dashes(argv[i + 1])) {
                fail(name + " needs a value");
                continue;
            }
            value = argv[++i];
        }
        if (value[0] == '\0') {
            fail(name + ": the value is empty");
            continue;
        }
        if (const std::string why = o.take(value); !why.empty()) fail(std::string(name).append(" ").append(printable(value)).append(": ").append(why));
    }
    return line;
}

int settle(const command_line &line, const command_form &form, const std::string &usage, int usage_status) {
    if (line.help) {
        std::fputs(usage.c_str(), stdout);
        std::fflush(stdout);
        return 0;
    }
    if (line.version) {
        std::printf("%s %s\n", form.program, form.version);
        std::fflush(stdout);
        return 0;
    }
    if (!line.error.empty()) {
        std::fprintf(stderr, "%s\n%s", line.error.c_str(), usage.c_str());
        std::fflush(stderr);
        return usage_status;
    }
    return -1;
}

int refuse(const command_form &form, const std::string &what, const std::string &usage, int usage_status) {
    std::fprintf(stderr, "%s: %s\n%s", form.program, what.c_str(), usage.c_str());
    std::fflush(stderr);
    return usage_status;
}

bool parse_decimal(const char *text, std::int64_t lo, std::int64_t hi, std::int64_t *out) {
    if (text[0] == '\0') return false;
    std::int64_t v = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return false;
        const int d = *c - '0';
        if (v > (std::numeric_limits<std::int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

bool parse_hex(const char *text, std::uint64_t lo, std::uint64_t hi, std::uint64_t *out) {
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) text += 2;
    if (text[0] == '\0') return false;
    std::uint64_t v = 0;
    for (const char *c = text; *c != '\0'; ++c) {
        unsigned d = 0;
        if (*c >= '0' && *c <= '9') {
            d = static_cast<unsigned>(*c - '0');
        } else if (*c >= 'a' && *c <= 'f') {
            d = static_cast<unsigned>(*c - 'a' + 10);
        } else if (*c >= 'A' && *c <= 'F') {
            d = static_cast<unsigned>(*c - 'A' + 10);
        } else {
            return false;
        }
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) return false;
        v = v << 4 | d;
    }
    if (v < lo || v > hi) return false;
    *out = v;
    return true;
}

take_value decimal_into(long *out, long lo, long hi, const char *noun) { return decimal_take(out, lo, hi, noun); }
take_value decimal_into(int *out, int lo, int hi, const char *noun) { return decimal_take(out, lo, hi, noun); }
take_value decimal_into(long long *out, long long lo, long long hi, const char *noun) {
    return decimal_take(out, lo, hi, noun);
}
take_value hex_into(std::uint16_t *out, std::uint16_t lo, std::uint16_t hi) { return hex_take(out, lo, hi); }
take_value hex_into(int *out, int lo, int hi) { return hex_take(out, lo, hi); }

take_value text_into(std::string *out) {
    return [out](const char *v) {
        *out = v;
        return std::string();
    };
}

take_value flag_into(bool *on) {
    return [on](const char *) {
        *on = true;
        return std::string();
    };
}

}  // namespace common
