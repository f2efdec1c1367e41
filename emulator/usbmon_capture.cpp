/*
 * Converts between pcap files of usbmon packets and the `record` values that the rest of the
 * program works on. `read` passes each packet through `parse` and collects the results; `write`
 * goes the other way and builds a header for each record; `filter` parses a packet just to learn
 * its bus and device, then copies the packet itself. The owning pointers close the libpcap handles
 * on every return path. These three report failure as false with a message in `error`.
 */
#include "usbmon_capture.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <pcap/pcap.h>
#include <pcap/usb.h>

namespace usbmon {

namespace {

constexpr std::size_t header_mmapped = sizeof(pcap_usb_header_mmapped);   // 64
constexpr std::size_t header_linux = sizeof(pcap_usb_header);             // 48

struct pcap_closer {
    void operator()(pcap_t *p) const { pcap_close(p); }
};
struct dumper_closer {
    void operator()(pcap_dumper_t *d) const { pcap_dump_close(d); }
};
using pcap_ptr = std::unique_ptr<pcap_t, pcap_closer>;
using dumper_ptr = std::unique_ptr<pcap_dumper_t, dumper_closer>;

const char *xfer_name(std::uint8_t x) {
    switch (x) {
    case iso: return "iso";
    case interrupt: return "interrupt";
    case control: return "control";
    case bulk: return "bulk";
    default: return "?";
    }
}

}  // namespace

// Takes a kernel-style negative errno: on Linux -32 is negated to 32, matches EPIPE and gives
// "-EPIPE". A code outside the list, or a positive value such as 5, comes back as its decimal
// number.
std::string status_name(std::int32_t status) {
    switch (-status) {
    case 0: return "0";
    case EPIPE: return "-EPIPE";
    case ENOENT: return "-ENOENT";
    case ECONNRESET: return "-ECONNRESET";
    case EOVERFLOW: return "-EOVERFLOW";
    case EREMOTEIO: return "-EREMOTEIO";
    case ESHUTDOWN: return "-ESHUTDOWN";
    case ENODEV: return "-ENODEV";
    case EPROTO: return "-EPROTO";
    case EILSEQ: return "-EILSEQ";
    case ETIMEDOUT: return "-ETIMEDOUT";
    case EINPROGRESS: return "-EINPROGRESS";
    default: return std::to_string(status);
    }
}

std::string record::text() const {
    char s[160];
    std::snprintf(s, sizeof s, "%c %s 0x%02x len=%u status=%s bus=%u dev=%u", type, xfer_name(xfer), ep, urb_len,
                  status_name(status).c_str(), bus, device);
    std::string out = s;
    // The bytes are shown in wire order, so a 16-bit field has its low byte first: a request for
    // 18 bytes ends in 1200.
    if (has_setup) {
        out += " setup=";
        for (std::uint8_t b : setup) {
            char h[4];
            std::snprintf(h, sizeof h, "%02x", b);
            out += h;
        }
    }
    return out;
}

// Checks nothing but the length: fewer than 48 captured bytes, or 64 for the memory-mapped link
// type, is refused with `out` untouched. Type, endpoint and status are taken as they stand.
bool parse(const std::uint8_t *bytes, std::size_t caplen, int link_type, record &out) {
    const std::size_t head = link_type == link_mmapped ? header_mmapped : header_linux;
    if (caplen < head) {
        return false;
    }
    // The 48-byte header is the start of the 64-byte one, so a zeroed long header takes either,
    // and the fields the short one lacks stay 0.
    pcap_usb_header_mmapped h{};
    std::memcpy(&h, bytes, head);
    out.id = h.id;
    out.type = static_cast<char>(h.event_type);
    out.xfer = h.transfer_type;
    out.ep = h.endpoint_number;
    out.device = h.device_address;
    out.bus = h.bus_id;
    out.has_setup = h.setup_flag == 0;
    std::memcpy(out.setup.data(), &h.s.setup, out.setup.size());
    out.ts_sec = h.ts_sec;
    out.ts_usec = h.ts_usec;
    out.status = h.status;
    out.urb_len = h.urb_len;
    out.data_len = h.data_len;
    out.xfer_flags = link_type == link_mmapped ? h.xfer_flags : 0;
    // Holds what was captured after the header, which can differ from data_len: 74 bytes with a
    // 64-byte header give 10 here, whatever the header says. It is a copy because libpcap reuses
    // its packet buffer.
    out.data.assign(bytes + head, bytes + caplen);
    return true;
}

bool read(const std::string &path, capture &out, std::string &error) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_ptr p(pcap_open_offline(path.c_str(), err));
    if (!p) {
        error = err;
        return false;
    }
    out.link_type = pcap_datalink(p.get());
    if (out.link_type != link_mmapped && out.link_type != link_linux) {
        error = path + ": link type " + std::to_string(out.link_type) + " is not a usbmon capture (189 or 220)";
        return false;
    }
    // Cleared only once the link type is accepted; a later failure leaves the records read before
    // it in `out`.
    out.records.clear();
    pcap_pkthdr *ph = nullptr;
    const u_char *data = nullptr;
    int rc = 0;
    std::size_t n = 0;
    // pcap_next_ex gives 1 for a packet, PCAP_ERROR for a failure and a different negative value
    // at the end of the file, hence the separate test after the loop.
    while ((rc = pcap_next_ex(p.get(), &ph, &data)) == 1) {
        ++n;
        record r;
        if (!parse(data, ph->caplen, out.link_type, r)) {
            error = path + ": record " + std::to_string(n) + " is shorter than a usbmon header";
            return false;
        }
        r.number = n;
        out.records.push_back(std::move(r));
    }
    if (rc == PCAP_ERROR) {
        error = path + ": " + pcap_geterr(p.get());
        return false;
    }
    return true;
}

// Writes the 64-byte link type whatever the records were read from, and takes data_len from the
// bytes present in `data`, so a record's own data_len is not carried over.
bool write(const std::string &path, const std::vector<record> &records, std::string &error) {
    pcap_ptr p(pcap_open_dead(link_mmapped, 262144));
    if (!p) {
        error = "pcap_open_dead failed";
        return false;
    }
    dumper_ptr d(pcap_dump_open(p.get(), path.c_str()));
    if (!d) {
        error = path + ": " + pcap_geterr(p.get());
        return false;
    }
    std::vector<std::uint8_t> buf;
    for (const record &r : records) {
        pcap_usb_header_mmapped h{};
        h.id = r.id;
        h.event_type = static_cast<std::uint8_t>(r.type);
        h.transfer_type = r.xfer;
        h.endpoint_number = r.ep;
        h.device_address = r.device;
        h.bus_id = r.bus;
        h.setup_flag = r.has_setup ? 0 : '-';
        // As the kernel's usbmon has it: '<' for an IN submission (the data
        // is still to come), '>' for an OUT completion (it went with the
        // submission).
        h.data_flag = !r.data.empty()                ? 0
                      : r.type == 'S' && r.in()      ? '<'
                      : r.type == 'C' && !r.in()     ? '>'
                                                     : 0;
        h.ts_sec = r.ts_sec;
        h.ts_usec = r.ts_usec;
        h.status = r.status;
        h.urb_len = r.urb_len;
        h.data_len = static_cast<std::uint32_t>(r.data.size());
        std::memcpy(&h.s.setup, r.setup.data(), r.setup.size());
        h.xfer_flags = r.xfer_flags;
        buf.resize(header_mmapped + r.data.size());
        std::memcpy(buf.data(), &h, header_mmapped);
        if (!r.data.empty()) {
            std::memcpy(buf.data() + header_mmapped, r.data.data(), r.data.size());
        }
        pcap_pkthdr ph{};
        ph.ts.tv_sec = r.ts_sec;
        ph.ts.tv_usec = r.ts_usec;
        ph.caplen = static_cast<bpf_u_int32>(buf.size());
        ph.len = ph.caplen;
        pcap_dump(reinterpret_cast<u_char *>(d.get()), &ph, buf.data());
    }
    // pcap_dump returns no result and neither does closing, so this flush is where a write error
    // can still be reported.
    if (pcap_dump_flush(d.get()) != 0) {
        error = path + ": write failed";
        return false;
    }
    return true;
}

// Opening `out` truncates it before the first packet is read, so it must not name the same file as
// `in`. When no record matches, the call still succeeds, with `kept` at 0 and a file holding just
// the pcap header.
bool filter(const std::string &in, const std::string &out, int bus, int device, std::size_t &kept,
            std::size_t &total, std::string &error) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_ptr p(pcap_open_offline(in.c_str(), err));
    if (!p) {
        error = err;
        return false;
    }
    const int link = pcap_datalink(p.get());
    if (link != link_mmapped && link != link_linux) {
        error = in + ": link type " + std::to_string(link) + " is not a usbmon capture (189 or 220)";
        return false;
    }
    // The output takes the input's link type and snap length.
    dumper_ptr d(pcap_dump_open(p.get(), out.c_str()));
    if (!d) {
        error = out + ": " + pcap_geterr(p.get());
        return false;
    }
    kept = total = 0;
    pcap_pkthdr *ph = nullptr;
    const u_char *data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(p.get(), &ph, &data)) == 1) {
        ++total;
        record r;
        if (!parse(data, ph->caplen, link, r)) {
            error = in + ": record " + std::to_string(total) + " is shorter than a usbmon header";
            return false;
        }
        if (r.bus == bus && r.device == device) {
            // The packet goes out with its original header and bytes, not rebuilt from `r`, so its
            // timestamps and lengths stay as captured.
            pcap_dump(reinterpret_cast<u_char *>(d.get()), ph, data);
            ++kept;
        }
    }
    if (rc == PCAP_ERROR) {
        error = in + ": " + pcap_geterr(p.get());
        return false;
    }
    if (pcap_dump_flush(d.get()) != 0) {
        error = out + ": write failed";
        return false;
    }
    return true;
}

}  // namespace usbmon
