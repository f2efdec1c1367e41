#include "printable.h"
#include "replay.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include <sys/stat.h>

#include "device_description.h"
#include "firmware.h"
#include "hex_text.h"
#include "usbmon_capture.h"
#include "usbmon_session.h"

namespace emu {

namespace {

// libusb splits a bulk transfer into URBs of this size when the host
// controller cannot take a scatter-gather list.
constexpr std::uint32_t split_urb_len = 16384;

// One recorded URB: its submission and how it ended ('C' or 'E'), if the
// capture shows that.
struct step {
    usbmon::record s;
    bool ended = false;
    usbmon::record c;
};

enum class control_kind { set_configuration, clear_halt };

struct control_step {
    step st;
    control_kind kind = control_kind::set_configuration;
    int value = 0;   // the configuration, or the endpoint
};

std::string urb_text(bool in, std::uint8_t ep, std::uint32_t len, const std::uint8_t *out, std::size_t out_n) {
    char head[64];
    std::snprintf(head, sizeof head, "%s 0x%02x len=%u", in ? "IN" : "OUT", ep, len);
    std::string s = head;
    if (!in) s += " data=" + common::hex_text(out, out_n);
    return s;
}

std::string step_text(const step &st) {
    return urb_text(st.s.in(), st.s.ep, st.s.urb_len, st.s.data.data(), st.s.data.size());
}

std::string control_text(control_kind k, int value) {
    char s[64];
    if (k == control_kind::set_configuration) {
        std::snprintf(s, sizeof s, "SET_CONFIGURATION %d", value);
    } else {
        std::snprintf(s, sizeof s, "CLEAR_FEATURE(ENDPOINT_HALT) 0x%02x", value);
    }
    return s;
}

// The configurations and endpoints the descriptors declare.
void walk(const bytes &d, std::set<int> &configs, std::set<std::uint8_t> &endpoints) {
    for (std::size_t at = 0; at + 1 < d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] == 2 && at + 5 < d.size()) configs.insert(d[at + 5]);
        if (d[at + 1] == 5 && at + 2 < d.size()) endpoints.insert(d[at + 2]);
    }
}

// The descriptors the session shows read during enumeration: the device
// descriptor, then each whole configuration descriptor; empty if it does
// not show them all.
bytes enumerated_descriptors(const usbmon::session &ses) {
    bytes device;
    std::map<int, bytes> configs;
    for (const usbmon::urb &u : ses.urbs) {
        if (u.what != usbmon::request::get_descriptor || !u.ended || u.e.type != 'C' || u.e.status != 0) continue;
        const bytes &d = u.e.data;
        const int type = u.setup.value >> 8;
        if (type == 1 && d.size() == 18) device = d;
        if (type == 2 && d.size() >= 9 && d.size() == static_cast<std::size_t>(d[2] | d[3] << 8)) {
            configs[u.setup.value & 0xFF] = d;
        }
    }
    if (device.size() != 18 || configs.size() != device[17]) return {};
    bytes all = device;
    for (auto &[i, c] : configs) all.insert(all.end(), c.begin(), c.end());
    return all;
}

// The BOS descriptor the session shows read whole, empty if none.
bytes enumerated_bos(const usbmon::session &ses) {
    for (const usbmon::urb &u : ses.urbs) {
        if (u.what != usbmon::request::get_descriptor || !u.ended || u.e.type != 'C' || u.e.status != 0) continue;
        const bytes &d = u.e.data;
        if (u.setup.value >> 8 == 15 && d.size() >= 5 && d.size() == static_cast<std::size_t>(d[2] | d[3] << 8)) {
            return d;
        }
    }
    return {};
}

// The speed the recorded device ran at: its description's `speed`, else
// the packet size its bulk endpoints declare; high speed if neither says.
bus_speed recorded_speed(const usbmon::description *desc, const bytes &d) {
    bus_speed s = bus_speed::high;
    if (desc != nullptr && speed_of_sysfs(desc->speed, &s)) return s;
    for (std::size_t at = 0; at + 5 < d.size() && d[at] >= 2; at += d[at]) {
        if (d[at + 1] != 5 || (d[at + 3] & 3) != 2) continue;
        const int size = d[at + 4] | d[at + 5] << 8;
        for (const speed_facts &f : speed_table) {
            if (f.packet_size == size) return f.speed;
        }
    }
    return s;
}

// Anything at `p`, a link that leads nowhere included.
bool exists(const std::string &p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
}

}  // namespace

struct replay_model::impl {
    mutable std::mutex mu;
    bytes desc;
    bytes bos;
    bus_speed speed = bus_speed::high;
    bool sg = true;
    std::set<int> configs;
    std::set<std::uint8_t> endpoints;
    std::map<std::uint8_t, std::deque<step>> bulk;
    std::map<std::uint8_t, std::size_t> last_on;   // the record number of the last step taken per endpoint
    std::deque<control_step> control;
    bool check_control = true;
    std::vector<std::string> notes;
    std::string mismatch;
    bool unplugged = false;
    std::function<void(const std::string &)> on_mismatch;

    void fail(const std::string &m) {
        if (!mismatch.empty()) return;
        mismatch = m;
        if (on_mismatch) on_mismatch(m);
    }
    int control_step_taken(control_kind k, int value);
};

int replay_model::impl::control_step_taken(control_kind k, int value) {
    if (!mismatch.empty() || unplugged) return ENODEV;
    if (!check_control) return 0;
    if (control.empty()) {
        fail("nothing more recorded on endpoint 0; came " + control_text(k, value));
        return ENODEV;
    }
    const control_step &c = control.front();
    if (c.kind != k || c.value != value) {
        fail("record " + std::to_string(c.st.s.number) + ": recorded " + control_text(c.kind, c.value) + ", came " +
             control_text(k, value));
        return ENODEV;
    }
    // A recorded status is 0 or a negative errno (checked when loaded).
    const int status = c.st.ended ? c.st.c.status : -ETIMEDOUT;
    control.pop_front();
    return -status;
}

replay_model::replay_model(std::unique_ptr<impl> p) : p_(std::move(p)) {}
replay_model::~replay_model() = default;

bytes replay_model::descriptors() const { return p_->desc; }
bytes replay_model::bos() const { return p_->bos; }
bus_speed replay_model::speed() const { return p_->speed; }
bool replay_model::scatter_gather() const { return p_->sg; }
bool replay_model::has_endpoint(std::uint8_t ep) const { return p_->endpoints.count(ep) != 0; }

int replay_model::set_configuration(int value) {
    std::lock_guard<std::mutex> lock(p_->mu);
    // The kernel refuses a configuration the device does not have without
    // a word to the device.
    if (p_->configs.count(value) == 0) return EINVAL;
    return p_->control_step_taken(control_kind::set_configuration, value);
}

void replay_model::halt_cleared(std::uint8_t ep) {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->control_step_taken(control_kind::clear_halt, ep);
}

urb_plan replay_model::submitted(const urb_info &u) {
    std::lock_guard<std::mutex> lock(p_->mu);
    urb_plan plan;
    if (!p_->mismatch.empty() || p_->unplugged) {
        plan.what = fault::unplug;
        return plan;
    }
    const bool in = (u.ep & 0x80) != 0;
    const std::string came = urb_text(in, u.ep, static_cast<std::uint32_t>(u.length), u.out,
                                      u.out != nullptr ? static_cast<std::size_t>(u.length) : 0);
    std::deque<step> &q = p_->bulk[u.ep];
    if (q.empty()) {
        const auto last = p_->last_on.find(u.ep);
        char ep[8];
        std::snprintf(ep, sizeof ep, "0x%02x", u.ep);
        p_->fail(last == p_->last_on.end()
                     ? std::string("nothing recorded on ") + ep + "; came " + came
                     : "nothing recorded on " + std::string(ep) + " after record " + std::to_string(last->second) +
                           "; came " + came);
        plan.what = fault::unplug;
        return plan;
    }
    const step st = q.front();
    bool same = st.s.urb_len == static_cast<std::uint32_t>(u.length);
    if (same && !in) {
        // A capture with a short snap length holds only the first bytes.
        const std::size_t n = std::min(st.s.data.size(), static_cast<std::size_t>(u.length));
        for (std::size_t i = 0; i < n && same; ++i) same = st.s.data[i] == u.out[i];
    }
    if (!same) {
        p_->fail("record " + std::to_string(st.s.number) + ": recorded " + step_text(st) + ", came " + came);
        plan.what = fault::unplug;
        return plan;
    }
    q.pop_front();
    p_->last_on[u.ep] = st.s.number;

    if (!st.ended || st.c.status == -ENOENT || st.c.status == -ECONNRESET) {
        // Cancelled on the device's host, or still under way when the
        // capture stopped: the program's own timeout ends it.
        plan.what = fault::hang;
        return plan;
    }
    if (st.c.status == -ESHUTDOWN || st.c.status == -ENODEV) {
        p_->unplugged = true;
        plan.what = fault::unplug;
        return plan;
    }
    plan.given = true;
    plan.status = st.c.status;
    plan.actual = static_cast<int>(st.c.urb_len);
    if (in) {
        plan.data = st.c.data;
        plan.data.resize(st.c.urb_len, 0);   // bytes a short snap length cut are zeros
    }
    return plan;
}

void replay_model::on_mismatch(std::function<void(const std::string &)> f) {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->on_mismatch = std::move(f);
}

std::string replay_model::mismatch() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->mismatch;
}

std::vector<std::string> replay_model::unused() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    std::vector<std::pair<std::size_t, std::string>> left;
    for (const auto &[ep, q] : p_->bulk) {
        for (const step &st : q) left.emplace_back(st.s.number, step_text(st));
    }
    if (p_->check_control) {
        for (const control_step &c : p_->control) left.emplace_back(c.st.s.number, control_text(c.kind, c.value));
    }
    std::sort(left.begin(), left.end());
    std::vector<std::string> out;
    for (const auto &[n, t] : left) out.push_back("record " + std::to_string(n) + ": " + t);
    return out;
}

std::vector<std::string> replay_model::notes() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->notes;
}

recording_load load_recording(const std::string &dir) {
    recording_load out;
    const std::string shown = common::printable(dir);
    struct stat st{};
    if (stat(dir.c_str(), &st) != 0) {
        out.error = shown + ": " + std::strerror(errno);
        return out;
    }
    if (!S_ISDIR(st.st_mode)) {
        out.error = shown + ": not a folder (a recording is a folder holding session.pcap or session.pcapng)";
        return out;
    }
    std::string capture_path;
    for (const char *name : {"session.pcap", "session.pcapng"}) {
        if (exists(dir + "/" + name)) {
            capture_path = dir + "/" + name;
            break;
        }
    }
    if (capture_path.empty()) {
        out.error = shown + ": holds no session.pcap or session.pcapng";
        return out;
    }
    usbmon::capture cap;
    if (!usbmon::read(capture_path, cap, out.error)) return out;
    const std::string desc_path = dir + "/device.umockdev";
    usbmon::description d;
    const bool described = exists(desc_path);
    if (described && !usbmon::read_description(desc_path, d, out.error)) return out;
    return set_up_replay(std::move(cap), described ? &d : nullptr, capture_path);
}

recording_load set_up_replay(usbmon::capture cap, const usbmon::description *desc, const std::string &capture_name) {
    recording_load out;
    const std::string capture_shown = common::printable(capture_name);
    auto p = std::make_unique<replay_model::impl>();
    usbmon::choice want;
    if (desc != nullptr) {
        want.bus = desc->busnum;
        want.device = desc->devnum;
        p->desc = desc->descriptors;
    }
    const usbmon::session ses = usbmon::read_session(cap.records, want);
    if (desc == nullptr) {
        if (ses.how == usbmon::chosen_by::none || ses.how == usbmon::chosen_by::any_traffic) {
            out.error = capture_shown + ": no bulk traffic, and no device.umockdev to name the device";
            return out;
        }
        p->notes.push_back("no device.umockdev: playing bus " + std::to_string(ses.bus) + " device " +
                           std::to_string(ses.device) + " of the capture");
    }
    const int bus = want.bus != 0 ? want.bus : ses.bus, dev = want.device != 0 ? want.device : ses.device;
    if (ses.events.empty()) {
        out.error = capture_shown + ": no traffic of bus " + std::to_string(bus) + " device " + std::to_string(dev);
        return out;
    }
    for (const usbmon::event &ev : ses.events) {
        const usbmon::record &r = ev.end ? ses.urbs[ev.urb].e : ses.urbs[ev.urb].s;
        if (const std::string wrong = usbmon::check(r); !wrong.empty()) {
            out.error = capture_shown + ": record " + std::to_string(r.number) + ": " + wrong;
            return out;
        }
    }
    if (ses.others > 0) p->notes.push_back(std::to_string(ses.others) + " records of other devices ignored");
    if (p->desc.empty()) {
        p->desc = enumerated_descriptors(ses);
        if (const std::string wrong = usbmon::check_descriptors(p->desc); !p->desc.empty() && !wrong.empty()) {
            out.error = capture_shown + ": the descriptors its enumeration read: " + wrong;
            return out;
        }
    }
    if (p->desc.empty()) {
        p->desc = firmware_descriptors(device_spec{});
        p->notes.push_back("no descriptors recorded: the emulated device's are used");
    }
    walk(p->desc, p->configs, p->endpoints);
    p->speed = recorded_speed(desc, p->desc);
    p->bos = enumerated_bos(ses);

    // Submissions in order per endpoint, each with its end.
    std::size_t standard = 0, other_types = 0;
    std::uint32_t longest_in = 0;
    bool pieces = false;
    for (const usbmon::urb &u : ses.urbs) {
        if (!u.submitted) {
            p->notes.push_back("record " + std::to_string(u.e.number) + ": " + u.e.text() +
                               " ends no recorded submission; ignored");
            continue;
        }
        const step st{u.s, u.ended, u.e};
        const bool played = u.xfer() == usbmon::bulk || u.what == usbmon::request::set_configuration ||
                            u.what == usbmon::request::clear_halt;
        if (played && u.ended && u.e.urb_len > u.s.urb_len) {
            out.error = capture_shown + ": record " + std::to_string(u.e.number) + ": " + std::to_string(u.e.urb_len) +
                        " bytes done of the " + std::to_string(u.s.urb_len) + " record " + std::to_string(u.s.number) +
                        " asked for";
            return out;
        }
        if (u.xfer() == usbmon::bulk) {
            p->bulk[u.ep()].push_back(st);
            if (u.in()) {
                longest_in = std::max(longest_in, u.length());
                pieces = pieces || u.length() == split_urb_len;
            }
        } else if (u.what == usbmon::request::set_configuration || u.what == usbmon::request::clear_halt) {
            control_step c;
            c.st = st;
            c.kind = u.what == usbmon::request::set_configuration ? control_kind::set_configuration
                                                                  : control_kind::clear_halt;
            c.value = (u.what == usbmon::request::set_configuration ? u.setup.value : u.setup.index) & 0xFF;
            p->control.push_back(c);
        } else if (u.what == usbmon::request::class_or_vendor) {
            p->notes.push_back("record " + std::to_string(u.s.number) + ": " + u.s.text() +
                               ": a class or vendor request of another program, skipped");
        } else if (u.xfer() == usbmon::control && u.s.has_setup) {
            ++standard;
        } else {
            ++other_types;
        }
    }
    if (standard > 0) {
        p->notes.push_back(std::to_string(standard) + " standard control transfers (enumeration, descriptors) skipped");
    }
    if (other_types > 0) {
        p->notes.push_back(std::to_string(other_types) + " interrupt or isochronous transfers skipped");
    }
    if (p->control.empty()) {
        p->check_control = false;
        p->notes.push_back("no SET_CONFIGURATION or CLEAR_FEATURE recorded: the program's are not checked");
    }
    // Without scatter-gather, libusb never submits more than 16384 bytes at
    // once and splits longer reads into pieces of that size.
    p->sg = !(pieces && longest_in <= split_urb_len);
    if (!p->sg) p->notes.push_back("recorded on a host without scatter-gather: long reads come in pieces");

    out.node.busnum = bus;
    out.node.devnum = dev;
    out.model = std::make_unique<replay_model>(std::move(p));
    return out;
}

}  // namespace emu
