/*
 * Exercises the Linux camera code without hardware: FakeDeviceIo answers the device calls, and
 * SysfsTree lays out real folders and links for the product lookup. The tests go from decoding one
 * record, through the lookup and the full scan, to the control handle and its behaviour under
 * threads. Log output is part of what is checked, as message template and arguments. The last scan
 * result, the warnings already given and the log throttle belong to the process and outlive a
 * test, so tests reset them or use names no other test has.
 */
#include <gtest/gtest.h>

#include <fcntl.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_device_io.hpp"
#include "zavo/common/log_util.hpp"
#include "zavo/platform/backend.hpp"
#include "zavo/platform/camera_controls.hpp"
#include "zavo/platform/enumeration.hpp"

using namespace zavo;
using namespace zavo::platform;
using zavo::platform::testing::capability_record;
using zavo::platform::testing::FakeDeviceIo;
namespace fs = std::filesystem;

namespace {

// Collects log records for as long as it lives. The sink is global and holds `this`, so use one at
// a time; the destructor installs an empty sink before the records go away. The mutex covers
// records logged from other threads.
class LogCapture {
public:
    LogCapture() {
        log::set_sink(
            [this](const log::Record& r) {
                std::lock_guard<std::mutex> lock(mutex_);
                records_.push_back(r);
            },
            [](const std::string&, int) { return true; });
    }
    ~LogCapture() { log::set_sink({}); }
    std::vector<log::Record> records() {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    std::vector<log::Record> at(int level) {
        std::vector<log::Record> out;
        for (auto& r : records())
            if (r.level == level) out.push_back(r);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<log::Record> records_;
};

// Makes arguments comparable as text. A double gets six decimals here, 12.7 becoming "12.700000",
// so tests that care about a double read it directly.
std::string text(const log::Arg& a) {
    if (auto* s = std::get_if<std::string>(&a)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&a)) return std::to_string(*i);
    if (auto* d = std::get_if<double>(&a)) return std::to_string(*d);
    return "?";
}

// A sysfs tree under a temporary folder: class/video4linux/<node>/device links into devices/.
class SysfsTree {
public:
    SysfsTree() {
        // The process id separates test processes running at once, and the counter separates trees
        // within one process.
        root_ = fs::temp_directory_path() / ("zavo-sysfs-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::remove_all(root_);
        fs::create_directories(root_ / "class" / "video4linux");
    }
    ~SysfsTree() { fs::remove_all(root_); }
    const fs::path& root() const { return root_; }

    // A USB device at devices/<usb> with idVendor and (optionally) a product file, and the node's
    // interface directory below it, `depth` levels down.
    void usb_node(const std::string& node, const std::string& usb, std::optional<std::string> product, int depth = 1) {
        fs::path dev = root_ / "devices" / usb;
        fs::create_directories(dev);
        write(dev / "idVendor", "1d6b\n");
        if (product) write(dev / "product", *product);
        fs::path iface = dev;
        // With depth 2 the node's link leads to <usb>/i0/i1, so a lookup has to climb two levels
        // to reach idVendor.
        for (int i = 0; i < depth; ++i) iface /= "i" + std::to_string(i);
        fs::create_directories(iface);
        link(node, iface);
    }
    void link(const std::string& node, const fs::path& target) {
        fs::path dir = root_ / "class" / "video4linux" / node;
        fs::create_directories(dir);
        // The link is relative to the folder that holds it, for example
        // ../../../devices/usb1/1-1/i0. Creating it twice for one node throws, so tests that
        // change a product rewrite its file instead.
        fs::create_directory_symlink(fs::relative(target, dir), dir / "device");
    }
    static void write(const fs::path& p, const std::string& content) {
        std::ofstream out(p, std::ios::binary);
        out << content;
    }

private:
    static inline int counter_ = 0;
    fs::path root_;
};

constexpr std::uint32_t kCapture = V4L2_CAP_VIDEO_CAPTURE | 0x04000000;

// Both capability words carry the capture bit; tests then spoil single nodes to make the scan skip
// them.
void capture_node(FakeDeviceIo& io, const std::string& path) {
    io.nodes[path].capability = capability_record("uvcvideo", "cam", 0x84A00001, kCapture);
}

}  // namespace

// A device_caps word that is not zero is the one returned, and rows with zero there fall back to
// the general word. A 16-character driver fills its field without a terminator and must still come
// out whole. The card "ab\0cd" shows that just trailing zeros are cut, and needs its length of 5
// since a plain literal would end at the zero. A stray C3 byte becomes the replacement character
// EF BF BD.
TEST(V4l2Capability, DecodesNamesAndPicksTheCapabilityWord) {
    struct Case {
        std::string driver, card;
        std::uint32_t caps, device_caps;
        std::string want_driver, want_card;
        std::uint32_t want_caps;
    };
    const Case cases[] = {
        {"uvcvideo", "Cam", 0x84A00001, 0x04200001, "uvcvideo", "Cam", 0x04200001},
        {"uvcvideo", "Cam", 0x00000001, 0, "uvcvideo", "Cam", 0x00000001},
        // a metadata node: device_caps without the capture bit wins over capabilities
        {"uvcvideo", "Cam", 0x84A00001, 0x04800000, "uvcvideo", "Cam", 0x04800000},
        {"0123456789abcdef", "", 1, 0, "0123456789abcdef", "", 1},
        {"d", std::string("ab\0cd", 5), 1, 0, "d", std::string("ab\0cd", 5), 1},
        {"d", "x\xC3y", 1, 0, "d", "x\xEF\xBF\xBDy", 1},
    };
    for (const auto& c : cases) {
        auto cap = decode_capability(capability_record(c.driver, c.card, c.caps, c.device_caps));
        EXPECT_EQ(cap.driver, c.want_driver);
        EXPECT_EQ(cap.card, c.want_card);
        EXPECT_EQ(cap.capabilities, c.want_caps);
    }
}

// The caller needs the number itself, not just the message, so the errno has to survive into the
// exception.
TEST(V4l2Capability, QueryFailureCarriesErrno) {
    FakeDeviceIo io;
    io.nodes["/dev/video0"].querycap_errno = ENOTTY;
    const int fd = io.open("/dev/video0", O_RDWR);
    try {
        querycap(io, fd);
        FAIL() << "no error";
    } catch (const OSError& e) {
        EXPECT_EQ(e.error_number(), ENOTTY);
    }
}

// The lookup follows the device link and climbs until a folder has idVendor; the product is taken
// from that folder or not at all. The trailing newline of a sysfs file is removed.
TEST(UsbProduct, WalksFromTheInterfaceToTheUsbDevice) {
    SysfsTree tree;
    FakeDeviceIo io(tree.root());
    tree.usb_node("video0", "usb1/1-1", "ZAVO Orlin SN1\n");
    tree.usb_node("video1", "usb1/1-2", std::nullopt);
    // a product above the USB device does not count once idVendor is found
    SysfsTree::write(tree.root() / "devices" / "usb1" / "product", "Hub\n");
    // The climb visits at most eight folders, counting the link's target. Depth 7 means i6 up to
    // i0 and then the device as the eighth; with depth 8 the device would be the ninth.
    tree.usb_node("video2", "usb1/1-3", "Deep", 7);   // 8 nodes: still found
    tree.usb_node("video3", "usb1/1-4", "Deeper", 8); // 9 nodes: dropped
    // A product file holding just a newline gives an empty string, which differs from the nullopt
    // of a missing file.
    tree.usb_node("video4", "usb1/1-5", "\n");
    // Each of the two bytes that are not UTF-8 gets its own replacement character.
    tree.usb_node("video5", "usb1/1-6", std::string("Cam \xFF\xFE x"));
    fs::create_directories(tree.root() / "class" / "video4linux" / "video6");  // no device link

    EXPECT_EQ(read_usb_iproduct(io, "/dev/video0"), "ZAVO Orlin SN1");
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video1"), std::nullopt);
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video2"), "Deep");
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video3"), std::nullopt);
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video4"), "");
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video5"), "Cam \xEF\xBF\xBD\xEF\xBF\xBD x");
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video6"), std::nullopt);
    // This node has no sysfs folder at all and reads the same as one without a device link.
    EXPECT_EQ(read_usb_iproduct(io, "/dev/video7"), std::nullopt);
}

TEST(Enumeration, RecognisesCaptureNodesInPathOrderAndClosesEveryDescriptor) {
    SysfsTree tree;
    auto io = std::make_shared<FakeDeviceIo>(tree.root());
    for (const char* node : {"video0", "video1", "video2", "video10", "video11", "video12"})
        capture_node(*io, std::string("/dev/") + node);
    // Its product would be recognised and its general word has the capture bit, but its device
    // word lacks that bit, so the node must not be listed as a second camera.
    io->nodes["/dev/video1"].capability = capability_record("uvcvideo", "cam", 0x84A00001, 0x04800000);  // metadata
    io->nodes["/dev/video11"].open_errno = EACCES;
    io->nodes["/dev/video12"].querycap_errno = ENOTTY;
    tree.usb_node("video0", "usb1/1-1", "ZAVO Orlin A1");
    tree.usb_node("video1", "usb1/1-1b", "ZAVO Orlin A1");
    tree.usb_node("video2", "usb1/1-2", "ZAVO Pellan B2");
    tree.usb_node("video10", "usb1/1-3", "ZAVO Orlin C3");
    tree.usb_node("video12", "usb1/1-4", "ZAVO Orlin D4");

    LogCapture logs;
    // Adapts the product rule to the name and serial pair that the scan expects; nullopt marks a
    // device as not recognised.
    auto found = list_cameras(*io, [](const std::string& p) -> std::optional<std::pair<std::string, std::string>> {
        auto id = parse_zavo_iproduct(p);
        if (!id) return std::nullopt;
        return std::make_pair(id->name, id->serial);
    });
    ASSERT_EQ(found.size(), 3u);
    EXPECT_EQ(found[0].os_id, "/dev/video0");
    // Paths are ordered as text, so "/dev/video10" comes before "/dev/video2", whatever order
    // list_nodes() returned.
    EXPECT_EQ(found[1].os_id, "/dev/video10");
    EXPECT_EQ(found[2].os_id, "/dev/video2");
    EXPECT_EQ(found[2].name, "ZAVO Pellan");
    EXPECT_EQ(found[2].serial, "B2");
    // Includes video12, whose query failed after the open had succeeded: that path has to close
    // its descriptor too.
    EXPECT_EQ(io->open_count(), 0u);
    for (const auto& o : io->opens) EXPECT_EQ(o.flags, O_RDWR | O_NONBLOCK);

    auto debug = logs.at(log::DEBUG);
    // The failed open and the failed query each leave one record, in path order. The metadata node
    // is skipped without any.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[0].message, "cannot open %s during enumeration");
    EXPECT_EQ(text(debug[0].args[0]), "/dev/video11");
    EXPECT_NE(debug[0].exc_text.find("Permission denied"), std::string::npos);
    EXPECT_EQ(debug[1].message, "VIDIOC_QUERYCAP failed for %s — skipped");
    EXPECT_EQ(text(debug[1].args[0]), "/dev/video12");
}

// The parser accepts any product here, so the result depends on the device handling alone. A close
// that fails comes after the data was read and must not cost the camera.
TEST(Enumeration, AFailedCloseIsLoggedAndTheScanGoesOn) {
    SysfsTree tree;
    auto io = std::make_shared<FakeDeviceIo>(tree.root());
    capture_node(*io, "/dev/video0");
    tree.usb_node("video0", "usb1/1-1", "ZAVO Orlin A1");
    io->close_errno = EIO;
    LogCapture logs;
    auto found = list_cameras(*io, [](const std::string& p) -> std::optional<std::pair<std::string, std::string>> {
        return std::make_pair(p, std::string("A1"));
    });
    EXPECT_EQ(found.size(), 1u);
    auto debug = logs.at(log::DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].message, "cannot close %s during enumeration");
    EXPECT_EQ(text(debug[0].args[0]), "/dev/video0");
    EXPECT_NE(debug[0].exc_text.find("Input/output error"), std::string::npos);
}

TEST(Enumeration, StepLineOnChangeWarningOncePerUnrecognisedSet) {
    SysfsTree tree;
    FakeDeviceIo io(tree.root());
    capture_node(io, "/dev/video0");
    tree.usb_node("video0", "usb1/1-1", "Foreign Webcam");
    // An unrecognised set is warned about once per process. The folder name holds the process id
    // and a counter, so no earlier test can have used up the warning for this product.
    const std::string unique = "Foreign Webcam " + tree.root().filename().string();
    SysfsTree::write(tree.root() / "devices" / "usb1" / "1-1" / "product", unique);
    ProductParser parse = [](const std::string& p) -> std::optional<std::pair<std::string, std::string>> {
        auto id = parse_zavo_iproduct(p);
        if (!id) return std::nullopt;
        return std::make_pair(id->name, id->serial);
    };

    LogCapture logs;
    EXPECT_TRUE(list_cameras(io, parse).empty());
    auto warnings = logs.at(log::WARNING);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message,
              "hardware-scan: 0 ZAVO cameras among %d V4L2 capture device(s): %s — these iProduct names don't match "
              "the ZAVO filter");
    EXPECT_EQ(text(warnings[0].args[0]), "1");
    // Names are logged as a list in Python's style, with brackets and single quotes.
    EXPECT_EQ(text(warnings[0].args[1]), "['" + unique + "']");

    // Second identical scan: no second warning; a debug line or a step line depending on the
    // serials reported before (another test may have left a non-empty list).
    EXPECT_TRUE(list_cameras(io, parse).empty());
    EXPECT_EQ(logs.at(log::WARNING).size(), 1u);
    auto debug = logs.at(log::DEBUG);
    ASSERT_FALSE(debug.empty());
    EXPECT_EQ(debug.back().message, "hardware-scan unchanged: n_devices=%d");
    EXPECT_EQ(last_scan_serials(), std::vector<std::string>{});

    // A kit camera beside the webcam: a step line with both counted as raw names, no warning.
    capture_node(io, "/dev/video1");
    tree.usb_node("video1", "usb1/1-2", "ZAVO Orlin SER9");
    // The webcam still counts towards raw_seen, which is 2, while n_devices is 1. One recognised
    // camera is enough to hold back the warning.
    auto found = list_cameras(io, parse);
    ASSERT_EQ(found.size(), 1u);
    auto steps = logs.at(log::INFO);
    ASSERT_FALSE(steps.empty());
    const auto& step = steps.back();
    EXPECT_EQ(step.message, "step=%s n_devices=%s serials=%s raw_seen=%s");
    EXPECT_EQ(text(step.args[0]), "hardware-scan");
    EXPECT_EQ(text(step.args[1]), "1");
    EXPECT_EQ(text(step.args[2]), "['SER9']");
    EXPECT_EQ(text(step.args[3]), "2");
    EXPECT_EQ(logs.at(log::WARNING).size(), 1u);

    // The same serials in another order count as a change.
    capture_node(io, "/dev/video2");
    tree.usb_node("video2", "usb1/1-3", "ZAVO Orlin AAA1");
    list_cameras(io, parse);  // ['SER9', 'AAA1']
    // Taken after the scan that gave SER9 before AAA1, so the one extra line below can come from
    // the swapped scan alone.
    const auto before = logs.at(log::INFO).size();
    // Swapping the product files exchanges the serials while the paths stay, so the scan reports
    // AAA1 on video1 first. The serials are the same two, which shows that the lists are compared
    // in order.
    SysfsTree::write(tree.root() / "devices" / "usb1" / "1-2" / "product", "ZAVO Orlin AAA1");
    SysfsTree::write(tree.root() / "devices" / "usb1" / "1-3" / "product", "ZAVO Orlin SER9");
    list_cameras(io, parse);  // ['AAA1', 'SER9']
    EXPECT_EQ(logs.at(log::INFO).size(), before + 1);
    EXPECT_EQ(last_scan_serials(), (std::vector<std::string>{"AAA1", "SER9"}));
}

// The last word is the serial and the words before it form the name, with each run of blanks or
// tabs reduced to one space. A model word is required, so "ZAVO SN0042" fails. The prefix is
// case-sensitive, and a serial may hold "-" and "_" but not "/".
TEST(ProductRule, RecognisesZavoProductStrings) {
    struct Case {
        const char* in;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"ZAVO Orlin SN0042", std::make_pair("ZAVO Orlin", "SN0042")},
        {"ZAVO  Pellan Stereo\tA-1_b", std::make_pair("ZAVO Pellan Stereo", "A-1_b")},
        {"ZAVO SN0042", std::nullopt},
        {"zavo Orlin SN0042", std::nullopt},
        {"Integrated Webcam", std::nullopt},
        {"ZAVO Orlin SN/42", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto got = parse_zavo_iproduct(c.in);
        if (!c.want) {
            EXPECT_FALSE(got) << c.in;
        } else {
            ASSERT_TRUE(got) << c.in;
            EXPECT_EQ(got->name, c.want->first);
            EXPECT_EQ(got->serial, c.want->second);
        }
    }
}

TEST(Utf8Replacement, FollowsPythonReplaceRule) {
    // The literals around "b" are split because b is a hex digit and would otherwise be read as
    // part of the \xFF escape. E2 82 is a valid beginning that breaks off, so it gets one
    // replacement; ED A0 can start no valid character, so each byte is replaced.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc"},
        {"\xC3\xA9", "\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"\xE2\x82", "\xEF\xBF\xBD"},            // truncated sequence: one replacement
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: each byte
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(utf8_with_replacement(in), want);
}

// Gives each test one node with just two controls, gain at 4 and exposure at -3; other ids get
// EINVAL from the fake.
class ControlHandle : public ::testing::Test {
protected:
    void SetUp() override {
        io = std::make_shared<FakeDeviceIo>();
        auto& node = io->nodes["/dev/video0"];
        node.controls[0x00980913] = 4;   // gain
        node.controls[0x009A0902] = -3;  // exposure
        // Throttling is remembered across tests. Without the reset, an earlier failure with the
        // same key could swallow a warning that a test expects.
        log::throttle().reset();
    }
    std::shared_ptr<FakeDeviceIo> io;
};

TEST_F(ControlHandle, ReadsAndWritesTheWireRecord) {
    V4l2CameraControls h("/dev/video0", io);
    // Opened without O_NONBLOCK, unlike the descriptors of the scan.
    EXPECT_EQ(io->opens.at(0).flags, O_RDWR);
    EXPECT_EQ(h.get("gain"), 4.0);
    EXPECT_EQ(h.get("exposure"), -3.0);
    // Values are cut towards zero, not rounded: 12.7 is written as 12 and -0.5 as 0.
    EXPECT_TRUE(h.set("exposure", 12.7));
    EXPECT_TRUE(h.set("gain", -0.5));
    const auto& last = io->control_calls.back();
    EXPECT_EQ(last.first, VIDIOC_S_CTRL);
    // Four bytes of id, then four of value, both lowest byte first: 0x00980913 is sent as 13 09 98
    // 00.
    EXPECT_EQ(last.second, (std::array<std::uint8_t, 8>{0x13, 0x09, 0x98, 0x00, 0, 0, 0, 0}));
    const auto& exposure_write = io->control_calls[io->control_calls.size() - 2];
    EXPECT_EQ(exposure_write.second, (std::array<std::uint8_t, 8>{0x02, 0x09, 0x9A, 0x00, 12, 0, 0, 0}));
    EXPECT_EQ(io->nodes["/dev/video0"].controls[0x009A0902], 12);
    EXPECT_TRUE(h.set("exposure", -3));
    // -3 in two's complement is 0xFFFFFFFD, sent as FD FF FF FF.
    EXPECT_EQ(io->control_calls.back().second, (std::array<std::uint8_t, 8>{0x02, 0x09, 0x9A, 0x00, 0xFD, 0xFF, 0xFF, 0xFF}));

    // Names are matched with their case, and one that maps to no control id is answered without
    // touching the device, so the call count must not move.
    const auto calls = io->control_calls.size();
    EXPECT_EQ(h.get("focus"), std::nullopt);
    EXPECT_EQ(h.get("Brightness"), std::nullopt);
    EXPECT_FALSE(h.set("focus", 1));
    EXPECT_EQ(io->control_calls.size(), calls);
}

// The throttle key covers the operation and the control. Four failing calls give three warnings:
// the second read of gain is held back, while gamma and the write of gain have keys of their own.
TEST_F(ControlHandle, FailedIoctlsAreThrottledPerKeyAndBadValuesRaiseFirst) {
    io->nodes["/dev/video0"].control_errno = EIO;
    V4l2CameraControls h("/dev/video0", io);
    LogCapture logs;
    EXPECT_EQ(h.get("gain"), std::nullopt);
    EXPECT_EQ(h.get("gain"), std::nullopt);
    EXPECT_EQ(h.get("gamma"), std::nullopt);
    EXPECT_FALSE(h.set("gain", 12.7));
    auto warnings = logs.at(log::WARNING);
    ASSERT_EQ(warnings.size(), 3u);  // gain read once, gamma read, gain write
    EXPECT_EQ(warnings[0].message, "VIDIOC_G_CTRL(%s) failed on %s — control reads as unavailable");
    EXPECT_NE(warnings[0].exc_text.find("Input/output error"), std::string::npos);
    EXPECT_EQ(text(warnings[1].args[0]), "gamma");
    EXPECT_EQ(warnings[2].message, "VIDIOC_S_CTRL(%s=%s) failed on %s — control write dropped");
    // The warning shows the value the caller passed, not the 12 that would have been sent.
    EXPECT_EQ(std::get<double>(warnings[2].args[1]), 12.7);
    EXPECT_EQ(text(warnings[2].args[2]), "/dev/video0");

    const auto calls = io->control_calls.size();
    // 2147483648 is one above the largest 32-bit signed value, and NaN has no integer form. Both
    // throw before any ioctl, so neither a call nor a warning is added.
    EXPECT_THROW(h.set("gain", 2147483648.0), ValueError);
    EXPECT_THROW(h.set("gain", std::nan("")), ValueError);
    EXPECT_EQ(io->control_calls.size(), calls);
    EXPECT_EQ(logs.at(log::WARNING).size(), 3u);
}

TEST_F(ControlHandle, CloseIsIdempotentAndLogsAFailedClose) {
    {
        V4l2CameraControls h("/dev/video0", io);
        h.close();
        EXPECT_EQ(h.fd(), -1);
        h.close();
        // A closed handle answers like one whose control is unavailable: nullopt for a read and
        // false for a write, with no ioctl sent.
        EXPECT_EQ(h.get("gain"), std::nullopt);
        EXPECT_FALSE(h.set("gain", 1));
    }
    EXPECT_EQ(io->ioctls_on_closed_fd, 0);
    io->close_errno = EIO;
    V4l2CameraControls h("/dev/video0", io);
    LogCapture logs;
    h.close();
    // The handle forgets its descriptor even when closing fails, so a later close or the
    // destructor does not try the same number again.
    EXPECT_EQ(h.fd(), -1);
    auto debug = logs.at(log::DEBUG);
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].message, "control fd close failed for %s");
    EXPECT_FALSE(debug[0].exc_text.empty());
    { V4l2CameraControls dropped("/dev/video0", io); }  // dropped without close()
    EXPECT_EQ(io->open_count(), 0u);
    debug = logs.at(log::DEBUG);
    // `h` is already closed and adds nothing; the second record comes from the destructor of
    // `dropped`, which reports its failed close the same way.
    ASSERT_EQ(debug.size(), 2u);
    EXPECT_EQ(debug[1].message, "control fd close failed for %s");
    // The constructor opens the node, so a missing device throws there and no handle comes into
    // being.
    EXPECT_THROW(V4l2CameraControls("/dev/missing", io), OSError);
}

// Four readers run against one close, in twenty rounds because the outcome depends on timing.
// get() turns a failed ioctl into nullopt, so a read on a closed descriptor would show in the
// fake's counter alone.
TEST_F(ControlHandle, ReadsRacingCloseNeverReachAClosedDescriptor) {
    for (int round = 0; round < 20; ++round) {
        V4l2CameraControls h("/dev/video0", io);
        std::atomic<bool> go{false};
        std::vector<std::thread> readers;
        for (int t = 0; t < 4; ++t)
            readers.emplace_back([&] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < 200; ++i) h.get("gain");
            });
        // Releases the readers together right before the close, to make the two overlap.
        go = true;
        h.close();
        // The readers use `h` by reference, so they must end before it goes out of scope.
        for (auto& t : readers) t.join();
    }
    EXPECT_EQ(io->ioctls_on_closed_fd, 0);
    EXPECT_EQ(io->open_count(), 0u);
}

TEST(PayloadTrim, CutsLongRawPayloadsOnly) {
    // A 4 by 2 picture takes 16 bytes at two per pixel, and the buffer has 6 more. 22 is cut to
    // 16, 16 stays, and 10 stays as well because a short payload is not padded.
    std::vector<std::uint8_t> raw(4 * 2 * 2 + 6, 0x10);
    EXPECT_EQ(trimmed_payload_size(raw.data(), raw.size(), 4, 2), 16u);
    EXPECT_EQ(trimmed_payload_size(raw.data(), 16, 4, 2), 16u);
    EXPECT_EQ(trimmed_payload_size(raw.data(), 10, 4, 2), 10u);
    // With the JPEG marker FF D8 in front the size is left alone, since a compressed picture's
    // length does not follow from its width and height.
    raw[0] = 0xFF;
    raw[1] = 0xD8;
    EXPECT_EQ(trimmed_payload_size(raw.data(), raw.size(), 4, 2), raw.size());
    // The reported codec and pixel format win over the requested code: asking for YUYV and getting
    // mjpeg gives MJPG, and the reverse gives YUYV.
    EXPECT_EQ(detect_fourcc("YUYV", "mjpeg", "yuvj422p"), "MJPG");
    EXPECT_EQ(detect_fourcc("MJPG", "rawvideo", "yuyv422"), "YUYV");
    EXPECT_EQ(detect_fourcc("nv12", "rawvideo", "nv12"), "NV12");
}
