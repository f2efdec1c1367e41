// The test bed (testbed.h): umockdev's test bed, each device's node set up
// (its sysfs attributes and udev properties, its description, its node a
// FIFO that wakes libusb, the ioctl handler on it), and the trace and the
// recording read out; a child started against it.
#include "testbed.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "child.h"
#include "firmware.h"
#include "ioctls.h"
#include "node_description.h"
#include "urb_engine.h"
#include "usbfs_state.h"

namespace emu {

namespace {

std::uint16_t le16(const bytes &b, std::size_t at) {
    return at + 1 < b.size() ? static_cast<std::uint16_t>(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace

testbed::testbed() : p_(std::make_unique<impl>()) {
    // umockdev's sockets live in TMPDIR; their paths must stay short.
    const char *tmp = g_getenv("TMPDIR");
    if (tmp != nullptr && std::strlen(tmp) > 40) {
        g_setenv("TMPDIR", "/tmp", TRUE);
    }
    // The records' clock: CLOCK_REALTIME as it stands now, run on by
    // CLOCK_MONOTONIC, in whole microseconds (see recording).
    timespec real{};
    clock_gettime(CLOCK_REALTIME, &real);
    const std::int64_t real_ns = static_cast<std::int64_t>(real.tv_sec) * 1000000000LL + real.tv_nsec;
    p_->clock_offset_ns = (real_ns - now_ns()) / 1000 * 1000;
    p_->tb = umockdev_testbed_new();
    gchar *root = umockdev_testbed_get_root_dir(p_->tb);
    p_->root = root;
    g_free(root);
    p_->waker = std::thread([this] { p_->wake_loop(); });
}

testbed::~testbed() {
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        p_->stopping = true;
    }
    p_->cv.notify_all();
    p_->waker.join();
    for (auto &d : p_->devices) {
        GError *error = nullptr;
        umockdev_testbed_detach_ioctl(p_->tb, d->node.c_str(), &error);
        g_clear_error(&error);
        d->pending.clear();
        for (auto &o : d->opens) {
            o.second->done.clear();
            g_object_unref(o.first);
        }
        if (d->fifo >= 0) close(d->fifo);
        g_object_unref(d->handler);
    }
    g_object_unref(p_->tb);   // removes the test bed's folder
}

int testbed::add(const device_spec &spec) {
    node_options node;
    node.unopenable = spec.unopenable;
    node.deny_access = spec.deny_access;
    return add(make_firmware(spec), node);
}

int testbed::add(std::unique_ptr<device_model> model, const node_options &opt) {
    auto d = std::make_unique<device_state>();
    device_state &dev = *d;
    dev.bed = p_.get();
    dev.model = std::move(model);
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        dev.index = static_cast<int>(p_->devices.size());
    }
    const bytes desc = dev.model->descriptors();
    const std::uint16_t vendor = le16(desc, 8), product = le16(desc, 10);
    const int nconf = desc.size() > 17 ? desc[17] : 1;
    const int busnum = opt.busnum;
    const int devnum = opt.devnum > 0 ? opt.devnum : dev.index + 2;   // 1 would be the root hub
    char node[64], busstr[16], devstr[16], sysname[24], vid[16], pid[16], prod[32];
    std::snprintf(node, sizeof node, "/dev/bus/usb/%03d/%03d", busnum, devnum);
    std::snprintf(busstr, sizeof busstr, "%03d", busnum);
    std::snprintf(devstr, sizeof devstr, "%03d", devnum);
    std::snprintf(sysname, sizeof sysname, "%d-%d", busnum, devnum);
    std::snprintf(vid, sizeof vid, "%04x", vendor);
    std::snprintf(pid, sizeof pid, "%04x", product);
    std::snprintf(prod, sizeof prod, "%x/%x/100", vendor, product);
    dev.node = node;

    // The handler goes on the node before the device exists, so that every
    // open of it reaches this device.
    dev.handler = umockdev_ioctl_base_new();
    g_signal_connect(dev.handler, "handle-ioctl", G_CALLBACK(on_ioctl), &dev);
    g_signal_connect(dev.handler, "client-connected", G_CALLBACK(on_connect), &dev);
    // A device that cannot be set up ends the set-up: a program would
    // otherwise meet a node that is not the device.
    bool attached = false;
    auto fail = [&](const std::string &why) {
        if (attached) {
            GError *ignored = nullptr;
            umockdev_testbed_detach_ioctl(p_->tb, node, &ignored);
            g_clear_error(&ignored);
        }
        if (dev.fifo >= 0) close(dev.fifo);
        g_object_unref(dev.handler);
        throw std::runtime_error(std::string("emulator: cannot add the device at ") + node + ": " + why);
    };
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(p_->tb, node, dev.handler, &error)) {
        const std::string why = std::string("attaching to its node: ") + (error != nullptr ? error->message : "?");
        g_clear_error(&error);
        fail(why);
    }
    attached = true;

    // sysfs values end with a newline, as the kernel writes them.
    const std::string busnum_a = std::to_string(busnum) + "\n", devnum_a = std::to_string(devnum) + "\n";
    const std::string nconf_a = std::to_string(nconf) + "\n", vid_a = std::string(vid) + "\n",
                      pid_a = std::string(pid) + "\n";
    // The speed as the kernel names it: `speed` in Mbit/s, `version` the
    // device descriptor's bcdUSB.
    const speed_facts &speed = facts_of(dev.model->speed());
    const std::string speed_a = std::string(speed.sysfs_speed) + "\n", version_a = std::string(speed.sysfs_version) + "\n";
    const gchar *attrs[] = {"busnum", busnum_a.c_str(), "devnum", devnum_a.c_str(), "speed", speed_a.c_str(),
                            "version", version_a.c_str(), "bConfigurationValue", "1\n",
                            "bNumConfigurations", nconf_a.c_str(), "idVendor", vid_a.c_str(),
                            "idProduct", pid_a.c_str(), nullptr};
    const gchar *props[] = {"BUSNUM", busstr, "DEVNUM", devstr, "DEVNAME", node, "DEVTYPE", "usb_device",
                            "PRODUCT", prod, "ID_VENDOR_ID", vid, "ID_MODEL_ID", pid, nullptr};
    gchar *sysfs = umockdev_testbed_add_devicev(p_->tb, "usb", sysname, nullptr,
                                                const_cast<gchar **>(attrs), const_cast<gchar **>(props));
    if (sysfs == nullptr) fail("umockdev did not add it to sysfs");
    dev.sysfs = sysfs;
    g_free(sysfs);
    umockdev_testbed_set_attribute_binary(p_->tb, dev.sysfs.c_str(), "descriptors",
                                          const_cast<guint8 *>(desc.data()), static_cast<gint>(desc.size()));
    dev.busnum = busnum;
    dev.devnum = devnum;
    dev.description = description_text(dev.sysfs, props, attrs, desc);

    // The node becomes a FIFO that polls writable (what libusb waits for)
    // only while a URB can be reaped, so that libusb sleeps instead of
    // spinning on reaps while a transfer is under way.
    const std::string path = p_->root + node;
    if (g_mkdir_with_parents((p_->root + "/dev/bus/usb/" + busstr).c_str(), 0755) != 0) {
        fail(std::string("making its node's folder: ") + std::strerror(errno));
    }
    unlink(path.c_str());
    if (opt.unopenable) {
        if (mkdir(path.c_str(), 0755) != 0) fail(std::string("making its node: ") + std::strerror(errno));
    } else {
        if (mkfifo(path.c_str(), 0666) != 0) fail(std::string("making its node: ") + std::strerror(errno));
        chmod(path.c_str(), opt.deny_access ? 0000 : 0666);
        dev.fifo = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (dev.fifo < 0) fail(std::string("opening its node: ") + std::strerror(errno));
        fifo_fill(dev.fifo);
    }

    std::lock_guard<std::mutex> lock(p_->mu);
    p_->devices.push_back(std::move(d));
    return dev.index;
}

std::string testbed::root_dir() const { return p_->root; }

// A program started against this test bed reaches its devices through
// UMOCKDEV_DIR (the process runner itself needs no umockdev).
child::child(const testbed &bed, const child_options &opt) : child(bed.root_dir(), opt) {}

std::string testbed::sysfs_path(int index) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->devices.at(static_cast<std::size_t>(index))->sysfs;
}

std::string testbed::node_path(int index) const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->devices.at(static_cast<std::size_t>(index))->node;
}

recording testbed::recorded() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    recording r;
    for (const auto &d : p_->devices) {
        r.description += (r.description.empty() ? "" : "\n") + d->description;
        r.devices.push_back({d->busnum, d->devnum});
    }
    r.records = p_->capture;
    r.clock_offset_ns = p_->clock_offset_ns;
    return r;
}

std::vector<wire_event> testbed::log() const {
    std::lock_guard<std::mutex> lock(p_->mu);
    return p_->log;
}

std::string testbed::log_text() const {
    // Both taken at one moment, so that every event's place among the records is there.
    std::vector<wire_event> trace;
    recording rec;
    {
        std::lock_guard<std::mutex> lock(p_->mu);
        trace = p_->log;
        rec.records = p_->capture;
        rec.clock_offset_ns = p_->clock_offset_ns;
        for (const auto &d : p_->devices) rec.devices.push_back({d->busnum, d->devnum});
    }
    return emu::log_text(trace, rec);
}

void testbed::unplug(int index) {
    std::lock_guard<std::mutex> lock(p_->mu);
    p_->unplug(*p_->devices.at(static_cast<std::size_t>(index)));
}


}  // namespace emu
