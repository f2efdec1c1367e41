/*
 * Turns pcap files of usbmon records into `record` values and back, and copies one device's
 * records out of a capture. Input goes through open_capture and pcap_on to a libpcap handle that
 * owns the stream; read and filter then loop over pcap_next_ex and give each packet to parse.
 * Output is built by a libpcap dumper on a memory stream and handed complete to write_private, by
 * write (through encode) and by filter. filter passes the packet bytes along instead of
 * re-encoding them, and asks the session code which frame bytes to keep when blanking. Failures
 * return false with `error` set.
 */
#include "printable.h"
#include "usbmon_capture.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <pcap/pcap.h>
#include <pcap/usb.h>

#include "private_files.h"
#include "regular_file.h"
#include "usbmon_session.h"

namespace usbmon {

namespace {

// The 48-byte header has the same layout as the start of the 64-byte one, which lets parse read
// both through the larger struct.
constexpr std::size_t header_mmapped = sizeof(pcap_usb_header_mmapped);   // 64
constexpr std::size_t header_linux = sizeof(pcap_usb_header);             // 48

// pcap_close also closes the FILE given to pcap_fopen_offline, so a pcap_ptr owns the stream and
// no fclose may follow.
struct pcap_closer {
    void operator()(pcap_t *p) const { pcap_close(p); }
};
// Closing the dumper flushes and closes the stream under it. For a memory stream the buffer
// pointer and size are final only after that.
struct dumper_closer {
    void operator()(pcap_dumper_t *d) const { pcap_dump_close(d); }
};
using pcap_ptr = std::unique_ptr<pcap_t, pcap_closer>;
using dumper_ptr = std::unique_ptr<pcap_dumper_t, dumper_closer>;

// parse stores whatever byte the file holds, so values past 3 can arrive here and still need a
// name to print.
const char *xfer_name(std::uint8_t x) {
    switch (x) {
    case iso: return "iso";
    case interrupt: return "interrupt";
    case control: return "control";
    case bulk: return "bulk";
    default: return "?";
    }
}

// Opens `path` for reading as libpcap's input; nullptr with `error` set.
FILE *open_capture(const std::string &path, std::uint64_t limit, std::string &error) {
    const int fd = open_regular(path, limit, error);
    if (fd < 0) return nullptr;
    // On success the FILE owns `fd`. Only a failed fdopen leaves the descriptor to be closed by
    // hand, after errno has gone into the message, since close may change it.
    FILE *f = fdopen(fd, "rb");
    if (f == nullptr) {
        error = common::printable(path) + ": " + std::strerror(errno);
        close(fd);
    }
    return f;
}

// libpcap on an open capture; nullptr with `error` naming the file.
pcap_t *pcap_on(FILE *f, const std::string &path, std::string &error) {
    char err[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_fopen_offline(f, err);
    if (p == nullptr) {
        std::fclose(f);   // not taken on failure
        error = common::printable(path) + ": " + common::printable(err);
    }
    return p;
}

}  // namespace

// The tests run in order and the first that fails gives the message, so a record with several
// faults reports just one.
std::string check(const record &r) {
    char s[128];
    if (r.type != 'S' && r.type != 'C' && r.type != 'E') {
        std::snprintf(s, sizeof s, "URB type 0x%02x is not S, C or E", static_cast<unsigned char>(r.type));
    } else if (r.xfer > bulk) {
        std::snprintf(s, sizeof s, "transfer type %u is not 0 to 3", r.xfer);
    } else if ((r.ep & 0x70) != 0) {
        // Bits 4 to 6 of an endpoint address are reserved: 0x81 & 0x70 is 0 and passes, 0x91 &
        // 0x70 is 0x10 and is refused.
        std::snprintf(s, sizeof s, "endpoint 0x%02x is not an endpoint address", r.ep);
    } else if (r.device > 127) {
        std::snprintf(s, sizeof s, "device number %u is not 0 to 127", r.device);
    } else if (r.status > 0 || r.status < -4095) {
        // Kernel errno values end at 4095, so -32 passes while 5 and -5000 do not.
        std::snprintf(s, sizeof s, "status %d is neither 0 nor a negative errno", r.status);
    } else if (r.urb_len > max_urb_len) {
        std::snprintf(s, sizeof s, "length %u is more than the %u bytes usbfs takes", r.urb_len, max_urb_len);
    } else if (r.xfer != iso && (r.data_len > r.urb_len || r.data.size() > r.data_len)) {
        // Outside iso, captured <= data_len <= urb_len must hold. 64 bytes captured of 512 for a
        // length of 512 is a record cut by the snap length and passes; 64 captured of 32 does not.
        std::snprintf(s, sizeof s, "%zu bytes captured of %u, for a length of %u", r.data.size(), r.data_len,
                      r.urb_len);
    } else {
        return "";
    }
    return s;
}

// Inode numbers repeat between file systems, so the device has to match as well.
bool same_file(const std::string &a, const std::string &b) {
    struct stat sa{}, sb{};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string status_name(std::int32_t status) {
    // Any number a capture holds, INT32_MIN included: never negated.
    switch (status) {
    case 0: return "0";
    case -EPIPE: return "-EPIPE";
    case -ENOENT: return "-ENOENT";
    case -ECONNRESET: return "-ECONNRESET";
    case -EOVERFLOW: return "-EOVERFLOW";
    case -EREMOTEIO: return "-EREMOTEIO";
    case -ESHUTDOWN: return "-ESHUTDOWN";
    case -ENODEV: return "-ENODEV";
    case -EPROTO: return "-EPROTO";
    case -EILSEQ: return "-EILSEQ";
    case -ETIMEDOUT: return "-ETIMEDOUT";
    case -EINPROGRESS: return "-EINPROGRESS";
    default: return std::to_string(status);
    }
}

std::string record::text() const {
    char s[160];
    std::snprintf(s, sizeof s, " %s 0x%02x len=%u status=%s bus=%u dev=%u", xfer_name(xfer), ep, urb_len,
                  status_name(status).c_str(), bus, device);
    // The type is a raw byte from the file and may be a control character, hence printable.
    std::string out = common::printable(std::string(1, type)) + s;
    if (has_setup) {
        out += " setup=";
        // Wire order, not decoded numbers: a request for the device descriptor shows as
        // 8006000100001200.
        for (std::uint8_t b : setup) {
            char h[4];
            std::snprintf(h, sizeof h, "%02x", b);
            out += h;
        }
    }
    return out;
}

// A packet of 70 bytes yields 6 data bytes under link type 220 and 22 under 189. Any type other
// than 220 is taken as the 48-byte one, so callers check the link type first. `number` is left to
// the caller, and a false return leaves `out` as it was.
bool parse(const std::uint8_t *bytes, std::size_t caplen, int link_type, record &out) {
    const std::size_t head = link_type == link_mmapped ? header_mmapped : header_linux;
    if (caplen < head) {
        return false;
    }
    // Zeroed first because only `head` bytes are copied: with the short header the fields past
    // byte 48 stay 0. Copying also avoids reading the struct from a packet pointer that may not be
    // aligned.
    pcap_usb_header_mmapped h{};
    std::memcpy(&h, bytes, head);
    out.id = h.id;
    out.type = static_cast<char>(h.event_type);
    out.xfer = h.transfer_type;
    out.ep = h.endpoint_number;
    out.device = h.device_address;
    out.bus = h.bus_id;
    // The flag is inverted: 0 means a setup packet is present. The eight bytes are copied either
    // way, so has_setup must be looked at before `setup` is used.
    out.has_setup = h.setup_flag == 0;
    std::memcpy(out.setup.data(), &h.s.setup, out.setup.size());
    out.ts_sec = h.ts_sec;
    out.ts_usec = h.ts_usec;
    out.status = h.status;
    out.urb_len = h.urb_len;
    out.data_len = h.data_len;
    out.xfer_flags = link_type == link_mmapped ? h.xfer_flags : 0;
    out.data.assign(bytes + head, bytes + caplen);
    return true;
}

// After a failure `out` may already hold the link type and the records before the bad one, so its
// content counts only when the result is true.
bool read(const std::string &path, capture &out, std::string &error) {
    FILE *f = open_capture(path, max_capture_bytes, error);
    if (f == nullptr) return false;
    pcap_ptr p(pcap_on(f, path, error));
    if (!p) return false;
    out.link_type = pcap_datalink(p.get());
    if (out.link_type != link_mmapped && out.link_type != link_linux) {
        error = common::printable(path) + ": link type " + std::to_string(out.link_type) + " is not a usbmon capture (189 or 220)";
        return false;
    }
    out.records.clear();
    pcap_pkthdr *ph = nullptr;
    const u_char *data = nullptr;
    int rc = 0;
    std::size_t n = 0;
    // For a file, 1 is a packet and the end is PCAP_ERROR_BREAK, so the loop also stops there and
    // only PCAP_ERROR is a failure. `data` is good until the next call, which is why parse copies
    // the bytes.
    while ((rc = pcap_next_ex(p.get(), &ph, &data)) == 1) {
        ++n;
        record r;
        if (!parse(data, ph->caplen, out.link_type, r)) {
            error = common::printable(path) + ": record " + std::to_string(n) + " is shorter than a usbmon header";
            return false;
        }
        r.number = n;
        out.records.push_back(std::move(r));
    }
    if (rc == PCAP_ERROR) {
        error = common::printable(path) + ": " + common::printable(pcap_geterr(p.get()));
        return false;
    }
    return true;
}

bool write(const std::string &path, const std::vector<record> &records, std::string &error) {
    std::string content;
    // encode knows no path, so its message gets the file name here. Nothing on disk is touched
    // before the encoding has succeeded.
    if (!encode(records, content, error)) {
        error = common::printable(path) + ": " + error;
        return false;
    }
    return write_private(path, content, error);
}

bool encode(const std::vector<record> &records, std::string &out, std::string &error) {
    // A dead handle reads nothing; it carries the link type and snap length that go into the file
    // header.
    pcap_ptr p(pcap_open_dead(link_mmapped, 262144));
    if (!p) {
        error = "pcap_open_dead failed";
        return false;
    }
    char *mem = nullptr;
    std::size_t mem_size = 0;
    FILE *f = open_memstream(&mem, &mem_size);
    if (f == nullptr) {
        error = std::strerror(errno);
        return false;
    }
    // The memory is the stream's until it is closed (with the dumper).
    const auto take = [&]() {
        // The size is passed explicitly because pcap bytes contain zeros, which would end a C
        // string early.
        out.assign(mem != nullptr ? mem : "", mem_size);
        std::free(mem);
    };
    dumper_ptr d(pcap_dump_fopen(p.get(), f));
    if (!d) {
        error = common::printable(pcap_geterr(p.get()));
        std::fclose(f);
        take();
        out.clear();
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
        // parse reads 0 back as has_setup true and any other value as false, so the flag survives
        // a round trip.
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
        // The bytes at hand are counted, not r.data_len: a record cut from 512 to 200 bytes is
        // written with data_len 200, while urb_len still tells the real length.
        h.data_len = static_cast<std::uint32_t>(r.data.size());
        std::memcpy(&h.s.setup, r.setup.data(), r.setup.size());
        h.xfer_flags = r.xfer_flags;
        // pcap_dump takes one contiguous packet, so ten data bytes make 74 with the header. The
        // buffer is reused, and each record overwrites its whole length.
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
        // pcap_dump has the signature of a pcap_loop callback, hence the cast. It returns nothing,
        // so a failed write shows only in the flush after the loop.
        pcap_dump(reinterpret_cast<u_char *>(d.get()), &ph, buf.data());
    }
    const bool flushed = pcap_dump_flush(d.get()) == 0;
    // Closing the dumper may change errno, so the flush's value is saved first.
    const int flush_errno = errno;
    d.reset();
    take();
    if (!flushed) {
        error = std::strerror(flush_errno);
        out.clear();
        return false;
    }
    return true;
}

// The endpoint byte is compared whole, direction bit included. The submission of an IN read does
// not count, as its data comes with the completion.
bool holds_frame_data(const record &r, const emu::wire_facts &facts) {
    return r.type == 'C' && r.xfer == bulk && r.ep == facts.frame_ep;
}

bool filter(const std::string &in, const std::string &out, int bus, int device, std::size_t &kept,
            std::size_t &total, std::string &error, bool blank_frames, const emu::wire_facts &facts) {
    // Writing over the input would lose every other device's records. An `out` that does not exist
    // yet makes same_file false, and the copy goes on.
    if (same_file(in, out)) {
        error = common::printable(out) + " is the input " + common::printable(in) + "; nothing written";
        return false;
    }
    // Packets are read one at a time, so the cap that read applies is not used; what is kept still
    // collects in memory.
    FILE *f = open_capture(in, UINT64_MAX, error);
    if (f == nullptr) return false;
    pcap_ptr p(pcap_on(f, in, error));
    if (!p) return false;
    const int link = pcap_datalink(p.get());
    if (link != link_mmapped && link != link_linux) {
        error = common::printable(in) + ": link type " + std::to_string(link) + " is not a usbmon capture (189 or 220)";
        return false;
    }
    // The output is made in memory and written whole, 0600, the way every
    // file that holds frames is (write_private): a failure leaves `out` as
    // it was.
    char *mem = nullptr;
    std::size_t mem_size = 0;
    FILE *of = open_memstream(&mem, &mem_size);
    if (of == nullptr) {
        error = common::printable(out) + ": " + std::strerror(errno);
        return false;
    }
    // The memory is the stream's until it is closed (with the dumper).
    // The output takes the input's link type and snap length.
    dumper_ptr d(pcap_dump_fopen(p.get(), of));
    if (!d) {
        error = common::printable(out) + ": " + common::printable(pcap_geterr(p.get()));
        std::fclose(of);
        std::free(mem);
        return false;
    }
    // The dumper has to go before the free: closing it still writes to the stream and may move the
    // buffer that `mem` points to.
    const auto fail = [&](const std::string &why) {
        error = why;
        d.reset();
        std::free(mem);
        return false;
    };
    kept = total = 0;
    // The device's records, held until the end when the frames are
    // blanked: what a search's read keeps depends on the reads after it.
    struct packet {
        pcap_pkthdr header;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<packet> held;
    std::vector<record> records;
    const std::size_t head = link == link_mmapped ? header_mmapped : header_linux;
    pcap_pkthdr *ph = nullptr;
    const u_char *data = nullptr;
    int rc = 0;
    while ((rc = pcap_next_ex(p.get(), &ph, &data)) == 1) {
        ++total;
        record r;
        if (!parse(data, ph->caplen, link, r)) {
            return fail(common::printable(in) + ": record " + std::to_string(total) + " is shorter than a usbmon header");
        }
        if (r.bus == bus && r.device == device) {
            if (blank_frames) {
                // libpcap reuses the header and buffer on its next call, so both are copied.
                // held[i] and records[i] are the same packet, which the blanking loop relies on.
                held.push_back({*ph, std::vector<std::uint8_t>(data, data + ph->caplen)});
                records.push_back(std::move(r));
            } else {
                pcap_dump(reinterpret_cast<u_char *>(d.get()), ph, data);
            }
            ++kept;
        }
    }
    if (rc == PCAP_ERROR) return fail(common::printable(in) + ": " + common::printable(pcap_geterr(p.get())));
    // The session of those records alone: one event per record, in order.
    const std::vector<frame_bytes_kept> keep = frame_bytes_to_keep(session_of(records, bus, device), facts);
    for (std::size_t i = 0; i < held.size(); ++i) {
        packet &k = held[i];
        // Blanking happens in place and after the usbmon header, so lengths, status and timestamps
        // stay as they were in the input.
        if (keep[i].frame && k.bytes.size() > head) {
            blank_frame_data(k.bytes.data() + head, k.bytes.size() - head, keep[i], facts);
        }
        pcap_dump(reinterpret_cast<u_char *>(d.get()), &k.header, k.bytes.data());
    }
    d.reset();   // flushes and closes the stream: `mem` now holds it all
    const std::string content(mem != nullptr ? mem : "", mem_size);
    std::free(mem);
    return write_private(out, content, error);
}

}  // namespace usbmon
