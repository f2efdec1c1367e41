// The synthetic firmware of the emulated imaging device.
#include "firmware.h"
#include "scene.h"

#include <algorithm>
#include <cerrno>
#include <deque>
#include <random>

namespace emu {

namespace {

void put_le32(bytes &b, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        if (at + static_cast<std::size_t>(i) < b.size()) {
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
        }
    }
}

// `data` in packets of `size` bytes. The last packet is short; a multiple
// of the packet size ends with a zero-length packet, unless `open_end`
// (a frame header, which the body follows on the same transfer).
std::vector<bytes> packets_of(const bytes &data, int size, bool open_end = false) {
    std::vector<bytes> out;
    const auto n = static_cast<std::size_t>(size);
    std::size_t at = 0;
    while (data.size() - at >= n && (data.size() - at > n || !open_end)) {
        out.emplace_back(data.begin() + static_cast<long>(at), data.begin() + static_cast<long>(at + n));
        at += n;
    }
    if (at < data.size() || !open_end) out.emplace_back(data.begin() + static_cast<long>(at), data.end());
    return out;
}

// Random mode. Each choice comes from a generator of its own, drawn from the
// seed and from what is chosen (which transfer of which endpoint, which
// reply, which frame), so that a seed replays the same run for the same
// sequence of transfers, whatever the timing of anything else.
enum class draw : std::uint64_t { transfer = 1, reply = 2, frame = 3 };

std::mt19937_64 generator(std::uint64_t seed, draw what, std::uint64_t key, std::uint64_t n) {
    // splitmix64 over the seed and the choice, so that neighbouring seeds
    // and keys give unrelated generators.
    std::uint64_t x = seed;
    for (std::uint64_t v : {static_cast<std::uint64_t>(what), key, n}) {
        x += 0x9E3779B97F4A7C15ULL + v;
        x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
        x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
        x ^= x >> 31;
    }
    return std::mt19937_64(x);
}

int pick(std::mt19937_64 &g, int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g); }

// Per mille.
bool chance(std::mt19937_64 &g, int per_mille) { return pick(g, 0, 999) < per_mille; }

void put_le16(bytes &b, std::size_t at, int v) {
    b[at] = static_cast<std::uint8_t>(v);
    b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

// The device draws at most 100 mA, in the speed's unit of bMaxPower.
constexpr int max_power_ma = 100;

// A configuration: interface 0 with its three bulk endpoints, each with the
// speed's packet size and, at SuperSpeed, its SuperSpeed endpoint companion
// (no bursts, no streams).
bytes config_descriptor(int value, bus_speed speed) {
    const speed_facts &f = facts_of(speed);
    bytes d = {9, 2, 0, 0, 1, static_cast<std::uint8_t>(value), 0, 0x80,
               static_cast<std::uint8_t>((max_power_ma + f.power_unit_ma - 1) / f.power_unit_ma),
               9, 4, 0, 0, 3, 0xFF, 0, 0, 0};
    for (std::uint8_t ep : {ep_cmd_out, ep_reply_in, ep_frame_in}) {
        bytes e = {7, 5, ep, 2, 0, 0, 0};
        put_le16(e, 4, f.packet_size);
        d.insert(d.end(), e.begin(), e.end());
        if (f.usb3) {
            const bytes companion = {6, 0x30, 0, 0, 0, 0};
            d.insert(d.end(), companion.begin(), companion.end());
        }
    }
    put_le16(d, 2, static_cast<int>(d.size()));
    return d;
}

bool rule_matches(const rule &r, std::uint8_t ep, int nth, int nth_all) {
    const int n = r.ep == 0 ? nth_all : (r.ep == ep ? nth : -1);
    if (n < 0 || n < r.first) {
        return false;
    }
    return r.count < 0 || n < r.first + r.count;
}

class firmware final : public device_model {
public:
    explicit firmware(const device_spec &spec) : spec_(spec), next_cnt_(spec.first_cnt) {
        if (spec.random_seed != 0) {
            std::mt19937_64 rng(spec.random_seed);
            if (std::uniform_int_distribution<int>(0, 5)(rng) == 0) {
                // One run in six loses the device, at any transfer of a typical run.
                unplug_at_ = std::uniform_int_distribution<int>(0, 50)(rng);
            }
        }
        for (const bytes &p : spec.prefix) {
            stream_.push_back(p);
        }
    }

    bytes descriptors() const override { return firmware_descriptors(spec_); }
    bytes bos() const override { return bos_descriptor(spec_.speed); }
    bool scatter_gather() const override { return spec_.scatter_gather; }

    int set_configuration(int value) override {
        const bool exists = value == 1 || (value == 2 && spec_.has_config_2);
        return !exists || (value == 2 && spec_.refuse_config_2) ? EINVAL : 0;
    }

    bus_speed speed() const override { return spec_.speed; }
    bool has_endpoint(std::uint8_t ep) const override { return ep == ep_cmd_out || ep == ep_reply_in || ep == ep_frame_in; }

    urb_plan submitted(const urb_info &u) override {
        urb_plan p;
        if (u.continuation) {
            return p;   // the piece goes as its transfer's first URB planned
        }
        for (const rule &r : spec_.rules) {
            if (rule_matches(r, u.ep, u.transfer, u.nth_all)) {
                p.what = r.what;
                p.length = r.length;
                p.delay_ms = r.delay_ms;
                return p;
            }
        }
        if (spec_.random_seed != 0) {
            random_transfer(u, p);
        }
        return p;
    }

    void out_taken(std::uint8_t, const std::uint8_t *f, int n) override {
        if (n < 4 || f == nullptr) {
            return;
        }
        const std::uint32_t word = static_cast<std::uint32_t>(f[0]) | static_cast<std::uint32_t>(f[1]) << 8 |
                                   static_cast<std::uint32_t>(f[2]) << 16 | static_cast<std::uint32_t>(f[3]) << 24;
        const int reply_len = spec_.random_seed != 0 ? random_reply_len() : spec_.reply_len;
        bytes reply(static_cast<std::size_t>(std::max(reply_len, 0)));
        for (std::size_t i = 0; i < reply.size(); ++i) {
            reply[i] = static_cast<std::uint8_t>(i);
        }
        put_le32(reply, 0, reply_word(word));
        for (bytes &p : packets_of(reply, packet_size())) {
            replies_.push_back(std::move(p));
        }
        if (word == cmd_stream_on) {
            streaming_ = true;
        } else if (word == cmd_stream_off) {
            streaming_ = false;
            stream_.clear();
        }
    }

    bool in_packet(std::uint8_t ep, bytes &packet) override {
        std::deque<bytes> *q = nullptr;
        if (ep == ep_reply_in) {
            q = &replies_;
        } else if (ep == ep_frame_in && (streaming_ || spec_.stream_always)) {
            q = &stream_;
            if (q->empty()) {
                next_frame();
            }
        }
        if (q == nullptr || q->empty()) {
            return false;
        }
        packet = std::move(q->front());
        q->pop_front();
        return true;
    }

private:
    void next_frame() {
        if (spec_.stream == stream_kind::frames && spec_.random_seed != 0) {
            random_frame();
        } else if (spec_.stream == stream_kind::frames) {
            const std::uint32_t cnt = next_cnt_++;
            if (spec_.header_joins_body) {
                bytes frame = frame_header(cnt, spec_.frame_type, spec_.header_len);
                const bytes body = frame_body(cnt, spec_.body_len);
                frame.insert(frame.end(), body.begin(), body.end());
                for (bytes &p : packets_of(frame, packet_size())) stream_.push_back(std::move(p));
                return;
            }
            push_header(frame_header(cnt, spec_.frame_type, spec_.header_len));
            for (bytes &p : packets_of(frame_body(cnt, spec_.body_len), packet_size())) {
                stream_.push_back(std::move(p));
            }
        } else if (spec_.stream == stream_kind::junk) {
            stream_.emplace_back(64, 0x5A);
        }
    }

    // A frame header: one packet at high speed (a longer one is babble in a
    // shorter read), cut in packets at full speed.
    void push_header(const bytes &h) {
        if (static_cast<int>(h.size()) <= packet_size()) {
            stream_.push_back(h);
            return;
        }
        for (bytes &p : packets_of(h, packet_size(), true)) stream_.push_back(std::move(p));
    }

    // Random mode: what one transfer does. Mostly its ordinary outcome at
    // once; sometimes after a delay well below the program's timeout (2000 ms
    // on the command endpoints, 1000 ms on the frame endpoint), rarely after
    // one well above it; now and then short or zero-length data, a stall
    // (rarer on the frame endpoint, whose halt the program never clears) or
    // babble; and the unplug, if the run has one, at its transfer.
    void random_transfer(const urb_info &u, urb_plan &p) const {
        if (u.nth_all == unplug_at_) {
            p.what = fault::unplug;
            return;
        }
        std::mt19937_64 g = generator(spec_.random_seed, draw::transfer, u.ep, static_cast<std::uint64_t>(u.transfer));
        const bool frames = u.ep == ep_frame_in;
        const int r = pick(g, 0, 999);
        if (r >= 970) {
            p.delay_ms = frames ? 1500 : 2500;
        } else if (r >= 800) {
            p.delay_ms = pick(g, 50, frames ? 700 : 1500);
        }
        const int q = pick(g, 0, 999);
        const int stall = frames ? 5 : 15;
        if (q < 50) {
            p.what = fault::short_data;
            p.length = pick(g, 0, std::max(u.length, 0));
        } else if (q < 90) {
            p.what = fault::zero_length;
        } else if (q < 90 + stall) {
            p.what = fault::stall;
        } else if (q < 105 + stall) {
            p.what = fault::overflow;
        }
    }

    // Random mode: the length of the next reply: the device's ordinary
    // length half of the time, else a few bytes or anything up to 4096.
    int random_reply_len() {
        std::mt19937_64 g = generator(spec_.random_seed, draw::reply, 0, static_cast<std::uint64_t>(replies_made_++));
        const int p = pick(g, 0, 3);
        return p < 2 ? spec_.reply_len : p == 2 ? pick(g, 0, 64) : pick(g, 0, 4096);
    }

    // Random mode: the next frame on the stream: sometimes a few junk packets
    // first (never beginning with the frame magic), a header of 20 to 64
    // bytes now and then or none at all, and a body of any length up to 45,000.
    void random_frame() {
        std::mt19937_64 g = generator(spec_.random_seed, draw::frame, 0, static_cast<std::uint64_t>(frames_made_++));
        const std::uint32_t cnt = next_cnt_++;
        const int junk = chance(g, 250) ? pick(g, 1, 6) : 0;
        for (int i = 0; i < junk; ++i) {
            bytes p(static_cast<std::size_t>(pick(g, 1, packet_size())));
            for (std::uint8_t &b : p) b = static_cast<std::uint8_t>(pick(g, 0, 255));
            if (p[0] == frame_magic[0]) p[0] = magic_guard;
            stream_.push_back(std::move(p));
        }
        if (!chance(g, 100)) {
            push_header(frame_header(cnt, spec_.frame_type, chance(g, 750) ? spec_.header_len : pick(g, 20, 64)));
        }
        const int body = chance(g, 700) ? spec_.body_len : pick(g, 0, 45000);
        for (bytes &p : packets_of(frame_body(cnt, body), packet_size())) {
            stream_.push_back(std::move(p));
        }
    }

    device_spec spec_;
    bool streaming_ = false;
    std::uint32_t next_cnt_ = 1;
    std::deque<bytes> replies_;
    std::deque<bytes> stream_;
    // Random mode: the transfer (counted over all endpoints) that unplugs
    // the device, -1 for none; and how many replies and frames were made.
    int unplug_at_ = -1;
    int replies_made_ = 0;
    int frames_made_ = 0;
};

}  // namespace

std::uint32_t reply_word(std::uint32_t command) { return reply_prefix | (command & 0xFFu); }

bytes frame_header(std::uint32_t cnt, std::uint8_t type, int len) {
    bytes h(static_cast<std::size_t>(std::max(len, 0)));
    for (std::size_t i = 0; i < h.size(); ++i) {
        h[i] = i < sizeof frame_magic ? frame_magic[i]
               : i < static_cast<std::size_t>(frame_header_len) ? static_cast<std::uint8_t>(header_fill + i)
                                      : header_pad;
    }
    put_le32(h, header_cnt_at, cnt);
    put_le32(h, header_body_len_at, static_cast<std::uint32_t>(frame_body_len));
    if (h.size() > static_cast<std::size_t>(header_type_at)) {
        h[header_type_at] = type;
    }
    return h;
}

// The pictures are the scene's (scene.h): the palm in odd frames, the
// background in even ones, 160 samples a row.
bytes frame_body(std::uint32_t cnt, int len) { return scene_body(cnt, len); }

bytes firmware_descriptors(const device_spec &s) {
    const std::uint8_t nconf = s.has_config_2 ? 2 : 1;
    const speed_facts &f = facts_of(s.speed);
    bytes d = {18, 1, 0, 0, 0, 0, 0, f.ep0_size,
               static_cast<std::uint8_t>(s.vendor), static_cast<std::uint8_t>(s.vendor >> 8),
               static_cast<std::uint8_t>(s.product), static_cast<std::uint8_t>(s.product >> 8),
               0x00, 0x01, 0, 0, 0, nconf};
    put_le16(d, 2, f.bcd_usb);
    for (int c = 1; c <= nconf; ++c) {
        const bytes cd = config_descriptor(c, s.speed);
        d.insert(d.end(), cd.begin(), cd.end());
    }
    return d;
}

bytes bos_descriptor(bus_speed speed) {
    if (!facts_of(speed).usb3) return {};
    bytes d = {5, 0x0F, 0, 0, 2,
               // USB 2.0 extension: link power management, as a SuperSpeed
               // device supports it
               7, 0x10, 0x02, 0x02, 0, 0, 0,
               // SuperSpeed USB device: no latency tolerance messages; full,
               // high and 5 Gbit/s speed, all of it from full speed on; U1
               // exit under 1 us, U2 under 500 us
               10, 0x10, 0x03, 0, 0x0E, 0, 1, 0x01, 0xF4, 0x01};
    put_le16(d, 2, static_cast<int>(d.size()));
    return d;
}

std::unique_ptr<device_model> make_firmware(const device_spec &spec) { return std::make_unique<firmware>(spec); }

}  // namespace emu
