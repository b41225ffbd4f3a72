// The real identity-card reader: frames, the module conversation, the card's
// text block, the photo decoder helper, finding the reader's port and the
// card functions' reader on a fake reader. Time-outs run on a fake clock.
//
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "Config.h"
#include "fake/FakeCardReader.h"
#include "idcard/CardText.h"
#include "idcard/PhotoDecoder.h"
#include "idcard/Reader.h"
#include "idcard/ReaderDevice.h"
#include "idcard/SamFrames.h"
#include "idcard/SamSession.h"
#include "support/ElfHeader.h"
#include "support/TempDir.h"
#include "torvane/common/Cp936.h"

namespace lumarrow {
namespace {

using testing::FakeCardReader;
using testing::FakeClock;
using testing::FakeReaderState;
using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

// ---- Text blocks made from known fields ----

std::u16string Utf16(const std::string& utf8) {
    std::u16string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const unsigned char c = static_cast<unsigned char>(utf8[i]);
        unsigned code;
        int extra;
        if (c < 0x80)
            code = c, extra = 0;
        else if (c < 0xE0)
            code = c & 0x1F, extra = 1;
        else
            code = c & 0x0F, extra = 2;
        for (int k = 1; k <= extra; ++k) code = code << 6 | (utf8[i + k] & 0x3F);
        out += static_cast<char16_t>(code);
        i += 1 + extra;
    }
    return out;
}

// A block of blanks with `text` written at `offset`, padded with blanks.
struct TextBlock {
    Bytes bytes = Bytes(256, 0);
    TextBlock() {
        for (std::size_t i = 0; i < 256; i += 2) bytes[i] = 0x20;
    }
    TextBlock& Put(std::size_t offset, std::size_t size, const std::string& text) {
        std::u16string units = Utf16(text);
        EXPECT_LE(units.size() * 2, size) << text;
        for (std::size_t i = 0; i < units.size(); ++i) {
            bytes[offset + 2 * i] = static_cast<std::uint8_t>(units[i] & 0xFF);
            bytes[offset + 2 * i + 1] = static_cast<std::uint8_t>(units[i] >> 8);
        }
        return *this;
    }
};

TextBlock ResidentCard(const std::string& validTo = "20350615") {
    TextBlock block;
    block.Put(0, 30, "王样本").Put(30, 2, "2").Put(32, 4, "01").Put(36, 16, "19850615");
    block.Put(52, 70, "演示市样本区测试路7号").Put(122, 36, "000000198506150000");
    block.Put(158, 30, "演示市公安局").Put(188, 16, "20150615").Put(204, 16, validTo);
    return block;
}

Bytes PhotoBytes() {
    Bytes photo(1024);
    for (std::size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<std::uint8_t>(i * 7);
    photo[0] = 10, photo[1] = 20, photo[2] = 200;  // the picture's colour (B, G, R)
    photo[3] = 1, photo[4] = 2, photo[5] = 3;      // its bottom row's
    return photo;
}

// ---- Frames ----

TEST(SamFrames, KnownRequestsByteForByte) {
    const struct {
        sam::Command command;
        Bytes frame;
    } cases[] = {
        {sam::kModuleStatus, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x11, 0xFF, 0xED}},
        {sam::kFindCard, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x20, 0x01, 0x22}},
        {sam::kReadTextAndPhoto, {0xAA, 0xAA, 0xAA, 0x96, 0x69, 0x00, 0x03, 0x30, 0x01, 0x32}},
    };
    for (const auto& c : cases) EXPECT_EQ(sam::Request(c.command), c.frame);
}

// A link that hands over scripted bytes in pieces; nothing more comes after.
class ScriptedLink : public ByteLink {
  public:
    ScriptedLink(FakeClock& clock, std::vector<Bytes> pieces, bool failAtEnd = false)
        : clock_(clock), pieces_(std::move(pieces)), failAtEnd_(failAtEnd) {}
    bool Write(const std::uint8_t*, std::size_t) override { return true; }
    long Read(std::uint8_t* buffer, std::size_t capacity, int timeoutMs) override {
        if (next_ == pieces_.size()) {
            if (failAtEnd_) return -1;
            clock_.Advance(timeoutMs);
            return 0;
        }
        const Bytes& piece = pieces_[next_++];
        EXPECT_LE(piece.size(), capacity);
        std::copy(piece.begin(), piece.end(), buffer);
        return static_cast<long>(piece.size());
    }
    void Discard() override {}

  private:
    FakeClock& clock_;
    std::vector<Bytes> pieces_;
    std::size_t next_ = 0;
    bool failAtEnd_;
};

TEST(SamFrames, AnswersThroughNoisePiecesAndFaults) {
    const Bytes answer = sam::AnswerFrame(sam::kFound, {1, 2, 3, 4});
    Bytes garbled = answer;
    garbled.back() ^= 1;
    const Bytes head(answer.begin(), answer.begin() + 6), tail(answer.begin() + 6, answer.end());
    Bytes impossible = answer;
    impossible[5] = 0xFF;  // a length far over the limit
    const struct {
        const char* name;
        std::vector<Bytes> pieces;
        bool failAtEnd;
        sam::Receive expected;
    } cases[] = {
        {"whole", {answer}, false, sam::Receive::kAnswer},
        {"noise first, preamble split",
         {{0x00, 0xAA, 0x13, 0xAA, 0xAA},
          {0xAA, 0x96, 0x69},
          Bytes(answer.begin() + 5, answer.end())},
         false,
         sam::Receive::kAnswer},
        {"byte by byte",
         [&] {
             std::vector<Bytes> v;
             for (auto b : answer) v.push_back({b});
             return v;
         }(),
         false, sam::Receive::kAnswer},
        {"head then tail", {head, tail}, false, sam::Receive::kAnswer},
        {"wrong checksum", {garbled}, false, sam::Receive::kBadFrame},
        {"impossible length, then the answer", {impossible, answer}, false, sam::Receive::kAnswer},
        {"half an answer, then silence", {head}, false, sam::Receive::kTimeout},
        {"unplugged mid-answer", {head}, true, sam::Receive::kLinkFailed},
    };
    for (const auto& c : cases) {
        FakeClock clock;
        ScriptedLink link(clock, c.pieces, c.failAtEnd);
        sam::Answer got;
        const std::int64_t start = clock.now();
        EXPECT_EQ(sam::ReadAnswer(link, clock, start + 1000, got), c.expected) << c.name;
        if (c.expected == sam::Receive::kAnswer) {
            EXPECT_EQ(got.sw3, sam::kFound) << c.name;
            EXPECT_EQ(got.data, (Bytes{1, 2, 3, 4})) << c.name;
        }
        if (c.expected == sam::Receive::kTimeout) {
            EXPECT_GE(clock.now(), start + 1000) << c.name;
        }
    }
}

// ---- The text block ----

TEST(CardText, KindsAndFieldsFromKnownBlocks) {
    TextBlock foreign;
    foreign.Put(0, 120, "SMITH JOHN").Put(120, 2, "1").Put(122, 30, "CAN310000000001");
    foreign.Put(152, 6, "CAN").Put(158, 30, "史密斯").Put(188, 16, "20170616");
    foreign.Put(204, 16, "20270615").Put(220, 16, "19800102").Put(236, 4, "01");
    foreign.Put(240, 8, "1100").Put(248, 2, "I");
    TextBlock englishOnly = foreign;
    for (std::size_t i = 158; i < 188; i += 2) {
        englishOnly.bytes[i] = 0x20;
        englishOnly.bytes[i + 1] = 0;
    }
    TextBlock permit;
    permit.Put(0, 30, "陈样本").Put(30, 2, "1").Put(36, 16, "19900301");
    permit.Put(52, 70, "演示市样本路1号").Put(122, 36, "810000199003010000");
    permit.Put(158, 30, "演示市公安局").Put(188, 16, "20200101").Put(204, 16, "20250101");
    permit.Put(220, 18, "H01234567").Put(238, 4, "01").Put(248, 2, "J");
    const struct {
        const char* name;
        Bytes block;
        CardKind kind;
        CardFields fields;
    } cases[] = {
        {"resident",
         ResidentCard().bytes,
         CardKind::kResident,
         {CardKind::kResident, "王样本", "女", "汉", "1985-06-15", "演示市样本区测试路7号",
          "000000198506150000", "演示市公安局", "2015.06.15-2035.06.15"}},
        {"long-term",
         ResidentCard("长期").bytes,
         CardKind::kResident,
         {CardKind::kResident, "王样本", "女", "汉", "1985-06-15", "演示市样本区测试路7号",
          "000000198506150000", "演示市公安局", "2015.06.15-长期"}},
        {"foreigner",
         foreign.bytes,
         CardKind::kForeignResident,
         {CardKind::kForeignResident, "史密斯", "男", "CAN", "1980-01-02", "", "CAN310000000001",
          "1100", "2017.06.16-2027.06.15"}},
        {"foreigner without a Chinese name",
         englishOnly.bytes,
         CardKind::kForeignResident,
         {CardKind::kForeignResident, "SMITH JOHN", "男", "CAN", "1980-01-02", "",
          "CAN310000000001", "1100", "2017.06.16-2027.06.15"}},
        {"Hong Kong, Macao, Taiwan",
         permit.bytes,
         CardKind::kHongKongMacaoTaiwan,
         {CardKind::kHongKongMacaoTaiwan, "陈样本", "男", "", "1990-03-01", "演示市样本路1号",
          "810000199003010000", "演示市公安局", "2020.01.01-2025.01.01"}},
    };
    for (const auto& c : cases) {
        CardFields got = ParseCardText(c.block.data());
        EXPECT_EQ(got.kind, c.kind) << c.name;
        EXPECT_EQ(std::vector<std::string>({got.name, got.sex, got.nation, got.birth, got.address,
                                            got.number, got.department, got.term}),
                  std::vector<std::string>({c.fields.name, c.fields.sex, c.fields.nation,
                                            c.fields.birth, c.fields.address, c.fields.number,
                                            c.fields.department, c.fields.term}))
            << c.name;
    }
}

TEST(CardText, StandardCodes) {
    const std::pair<std::string, std::string> nations[] = {
        {"01", "汉"},   {"02", "蒙古"}, {"29", "柯尔克孜"},
        {"56", "基诺"}, {"97", "其他"}, {"98", "外国血统中国籍人士"},
        {"57", "57"},   {"", ""}};
    for (const auto& [code, name] : nations) EXPECT_EQ(NationName(code), name) << code;
    EXPECT_EQ(SexName("1"), "男");
    EXPECT_EQ(SexName("2"), "女");
    EXPECT_EQ(SexName("9"), "未说明");
}

// ---- The reader on a fake ----

struct FakeReaderFixture : ::testing::Test {
    FakeClock clock;
    std::shared_ptr<FakeReaderState> state = std::make_shared<FakeReaderState>();
    int opens = 0;

    FakeReaderFixture() {
        state->text = ResidentCard().bytes;
        state->photo = PhotoBytes();
    }
    ReaderDevice::Opener Opener(std::string expectedPath = "/dev/ttyFAKE") {
        return [this, expectedPath](const std::string& path, int baud) {
            EXPECT_EQ(path, expectedPath);
            EXPECT_EQ(baud, 115200);
            ++opens;
            SerialOpenResult result;
            if (!state->plugged) {
                result.error = ENOENT;
                result.why = "No such file or directory";
            } else {
                result.link = std::make_unique<FakeCardReader>(state, clock);
            }
            return result;
        };
    }
    ReaderSettings Settings() {
        ReaderSettings settings;
        settings.port = "/dev/ttyFAKE";
        return settings;
    }
    void PlaceCard() {
        state->cardOnReader = true;
        state->readSinceplaced = false;
    }
};

TEST_F(FakeReaderFixture, ReadsACardWithTheKnownFrames) {
    ReaderDevice device(Settings(), clock, Opener());
    PlaceCard();
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(card.text, state->text);
    EXPECT_EQ(card.photo, state->photo);
    EXPECT_EQ(device.Port(), "/dev/ttyFAKE");
    // Status when connecting, then status, find, select, read.
    ASSERT_EQ(state->requests.size(), 5u);
    EXPECT_EQ(state->requests[0], sam::Request(sam::kModuleStatus));
    EXPECT_EQ(state->requests[2], sam::Request(sam::kFindCard));
    EXPECT_EQ(state->requests[3], sam::Request(sam::kSelectCard));
    EXPECT_EQ(state->requests[4], sam::Request(sam::kReadTextAndPhoto));
}

TEST_F(FakeReaderFixture, ACardReadIsKeptBrieflyUntilLifted) {
    ReaderSettings settings = Settings();
    settings.keepCardMs = 5000;
    ReaderDevice device(settings, clock, Opener());
    RawCard card;
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoCard);
    PlaceCard();
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    // The reader does not find the card again; read right after, it is kept.
    clock.Advance(1000);
    card = RawCard();
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(card.text, state->text);
    // Not for ever: counted from the last real read.
    clock.Advance(5000);
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoCard);
    // Lifted and put back: read again.
    PlaceCard();
    EXPECT_EQ(device.Read(card), ReaderOutcome::kCard);
    // Lifted for good: the card goes at once when the time is over.
    state->cardOnReader = false;
    clock.Advance(6000);
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoCard);
}

TEST_F(FakeReaderFixture, TransmissionFaultsAndSlowAnswers) {
    const struct {
        const char* name;
        int delayMs;
        std::size_t pieces;
        Bytes noise;
        int garbled;
        ReaderOutcome expected;
    } cases[] = {
        {"slow but in time", 900, 0, {}, 0, ReaderOutcome::kCard},
        {"in pieces of 7 bytes", 5, 7, {}, 0, ReaderOutcome::kCard},
        {"noise before the preamble",
         5,
         0,
         {0x55, 0xAA, 0xAA, 0x00, 0x96},
         0,
         ReaderOutcome::kCard},
        {"one garbled answer, resent", 5, 0, {}, 1, ReaderOutcome::kCard},
        {"garbled every time", 5, 0, {}, 100, ReaderOutcome::kNoReader},
        {"too slow", 1500, 0, {}, 0, ReaderOutcome::kNoReader},
    };
    for (const auto& c : cases) {
        state = std::make_shared<FakeReaderState>();
        state->text = ResidentCard().bytes;
        state->photo = PhotoBytes();
        PlaceCard();
        state->answerDelayMs = c.delayMs;
        state->pieceSize = c.pieces;
        state->noise = c.noise;
        state->garbleAnswers = c.garbled;
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        const std::int64_t start = clock.now();
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
        if (c.expected == ReaderOutcome::kCard) {
            EXPECT_EQ(card.text, state->text) << c.name;
        }
        // Bounded: two connection rounds of at most a few steps each.
        EXPECT_LT(clock.now() - start, 20000) << c.name;
    }
}

TEST_F(FakeReaderFixture, ModuleErrorsAndACardTakenAway) {
    const struct {
        const char* name;
        std::uint8_t moduleStatus;
        bool removeAfterSelect;
        ReaderOutcome expected;
    } cases[] = {
        {"not authorised", sam::kNotAuthorised, false, ReaderOutcome::kNoReader},
        {"self-check failed", sam::kSelfCheckFailed, false, ReaderOutcome::kNoReader},
        {"removed between select and read", sam::kOk, true, ReaderOutcome::kNoCard},
    };
    for (const auto& c : cases) {
        state->moduleStatus = c.moduleStatus;
        state->removeCardAfterSelect = c.removeAfterSelect;
        PlaceCard();
        ReaderDevice device(Settings(), clock, Opener());
        RawCard card;
        EXPECT_EQ(device.Read(card), c.expected) << c.name;
    }
    // A module that answers the status but refuses a command.
    state->moduleStatus = sam::kOk;
    PlaceCard();
    ReaderDevice device(Settings(), clock, Opener());
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    state->moduleStatus = sam::kCommandError;  // from now on, every command but the status
    PlaceCard();
    clock.Advance(10000);
    SerialOpenResult port = Opener()("/dev/ttyFAKE", 115200);
    SamSession session(*port.link, clock);
    std::string why;
    EXPECT_EQ(session.ReadCard(card, &why), SamOutcome::kFailed);
    EXPECT_THAT(why, ::testing::HasSubstr("refused"));
}

TEST_F(FakeReaderFixture, UnpluggedMidReadThenReplugged) {
    ReaderDevice device(Settings(), clock, Opener());
    PlaceCard();
    state->unplugDuringRead = true;
    RawCard card;
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    EXPECT_TRUE(device.EverFound());
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);  // still away
    state->plugged = true;
    state->unplugDuringRead = false;
    PlaceCard();
    EXPECT_EQ(device.Read(card), ReaderOutcome::kCard);
}

TEST_F(FakeReaderFixture, APortThatMayNotBeOpenedIsReportedOnceWithTheFix) {
    const struct {
        int error;
        const char* text;
    } cases[] = {{EACCES, "add the user to the group dialout"},
                 {EBUSY, "in use by another program"}};
    for (const auto& c : cases) {
        ReaderDevice device(Settings(), clock, [&](const std::string&, int) {
            SerialOpenResult result;
            result.error = c.error;
            result.why = std::strerror(c.error);
            return result;
        });
        RawCard card;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
        EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_THAT(said, ::testing::HasSubstr(c.text));
        EXPECT_EQ(said.find(c.text), said.rfind(c.text)) << "reported more than once: " << said;
        EXPECT_THAT(device.Describe(), ::testing::HasSubstr(c.text));
    }
}

// ---- Finding the port: a fake sysfs ----

struct FakeSysfs {
    torvane_test::TempDir folder;
    fs::path root;
    explicit FakeSysfs(const std::string& name)
        : folder("lumarrow-sysfs-" + name), root(folder.path()) {
        fs::create_directories(root / "class/tty");
    }
    // ttyACM: the tty's device is the USB interface; ttyUSB: a port below it.
    void AddTty(const std::string& name, const std::string& vid, const std::string& pid,
                const std::string& usbPath) {
        fs::path device = root / "devices/usb1" / usbPath;
        fs::path iface = device / (usbPath + ":1.0");
        fs::path target = name.rfind("ttyUSB", 0) == 0 ? iface / name : iface;
        fs::create_directories(target);
        std::ofstream(device / "idVendor") << vid << "\n";
        std::ofstream(device / "idProduct") << pid << "\n";
        fs::create_directories(root / "class/tty" / name);
        fs::create_directory_symlink(target, root / "class/tty" / name / "device");
    }
    void Remove(const std::string& name) { fs::remove_all(root / "class/tty" / name); }
};

TEST(ReaderPorts, OnlyTheListedUsbIdsAreCandidates) {
    FakeSysfs sysfs("ports");
    sysfs.AddTty("ttyACM0", "2341", "0043", "1-1");  // a board: never probed
    sysfs.AddTty("ttyUSB0", "1a86", "7523", "1-2");
    sysfs.AddTty("ttyACM1", "abcd", "1234", "1-3");
    fs::create_directories(sysfs.root / "class/tty/ttyS0");  // no USB device
    std::vector<SerialCandidate> found =
        FindSerialPorts(sysfs.root.string(), "/dev", DefaultReaderUsbIds());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].node, "/dev/ttyUSB0");
    EXPECT_EQ(found[0].usb, "1a86:7523");
    found =
        FindSerialPorts(sysfs.root.string(), "/dev", ParseUsbIds(" ABCD:1234 , bad, 1a86:7523"));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].node, "/dev/ttyACM1");
}

// The package's udev rule gives access to exactly the ids auto looks for.
TEST(ReaderPorts, TheUdevRuleCoversTheListedIds) {
    std::ifstream rules(UDEV_RULES);
    ASSERT_TRUE(rules) << UDEV_RULES;
    std::vector<std::string> inRules, listed;
    std::string line;
    while (std::getline(rules, line)) {
        const std::size_t vid = line.find("ATTRS{idVendor}==\""),
                          pid = line.find("ATTRS{idProduct}==\"");
        if (line.empty() || line[0] == '#' || vid == std::string::npos) continue;
        ASSERT_NE(pid, std::string::npos) << line;
        inRules.push_back(line.substr(vid + 18, 4) + ":" + line.substr(pid + 19, 4));
        EXPECT_THAT(line, ::testing::HasSubstr("ENV{ID_MM_DEVICE_IGNORE}=\"1\""));
        EXPECT_THAT(line, ::testing::HasSubstr("TAG+=\"uaccess\""));
    }
    for (const UsbId& id : DefaultReaderUsbIds()) listed.push_back(id.vid + ":" + id.pid);
    EXPECT_EQ(inRules, listed);
}

TEST_F(FakeReaderFixture, AutoFindsTheReaderAgainOnAnotherNode) {
    FakeSysfs sysfs("replug");
    sysfs.AddTty("ttyACM0", "1a86", "7523", "1-2");
    ReaderSettings settings;
    settings.usbIds = ParseUsbIds("1a86:7523");
    settings.sysfs = sysfs.root.string();
    std::string node = "/dev/ttyACM0";
    std::vector<std::string> opened;
    ReaderDevice device(settings, clock, [&](const std::string& path, int) {
        opened.push_back(path);
        SerialOpenResult result;
        if (state->plugged && path == node)
            result.link = std::make_unique<FakeCardReader>(state, clock);
        else
            result.error = ENOENT;
        return result;
    });
    PlaceCard();
    RawCard card;
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(device.Port(), "/dev/ttyACM0");
    // Unplugged: the port fails; replugged, the kernel gives it a new node.
    state->plugged = false;
    sysfs.Remove("ttyACM0");
    EXPECT_EQ(device.Read(card), ReaderOutcome::kNoReader);
    sysfs.AddTty("ttyACM1", "1a86", "7523", "1-4");
    node = "/dev/ttyACM1";
    state->plugged = true;
    PlaceCard();
    ASSERT_EQ(device.Read(card), ReaderOutcome::kCard);
    EXPECT_EQ(device.Port(), "/dev/ttyACM1");
    EXPECT_EQ(opened, (std::vector<std::string>{"/dev/ttyACM0", "/dev/ttyACM1"}));
}

// ---- The photo decoder helper ----

DecoderSettings Decoder(const char* library) {
    DecoderSettings settings;
    settings.helper = PHOTO_DECODER_HELPER;
    settings.library = library;
    settings.function = "fake_decode";
    settings.timeoutMs = 3000;
    return settings;
}

TEST(PhotoDecoder, GoodCrashingHangingAndMissingDecoders) {
    FakeClock clock;
    cv::Mat photo;
    std::string why;
    ASSERT_TRUE(DecodeCardPhoto(Decoder(GOOD_DECODER), PhotoBytes(), SystemClock(), photo, &why))
        << why;
    ASSERT_EQ(photo.size(), cv::Size(102, 126));
    EXPECT_EQ(photo.at<cv::Vec3b>(0, 0), cv::Vec3b(10, 20, 200));
    EXPECT_EQ(photo.at<cv::Vec3b>(125, 101), cv::Vec3b(1, 2, 3));  // bottom-up rows

    EXPECT_FALSE(
        DecodeCardPhoto(Decoder(CRASHING_DECODER), PhotoBytes(), SystemClock(), photo, &why));
    EXPECT_THAT(why, ::testing::HasSubstr("crashed"));

    // The clock jumps a second at every look: the hanging decoder overruns
    // its 3 s at once and is killed.
    clock.SetStep(1000);
    EXPECT_FALSE(DecodeCardPhoto(Decoder(HANGING_DECODER), PhotoBytes(), clock, photo, &why));
    EXPECT_THAT(why, ::testing::HasSubstr("did not finish within 3000 ms"));

    DecoderSettings wrongFunction = Decoder(GOOD_DECODER);
    wrongFunction.function = "no_such_function";
    EXPECT_FALSE(DecodeCardPhoto(wrongFunction, PhotoBytes(), SystemClock(), photo, &why));
    EXPECT_THAT(why, ::testing::HasSubstr("exit status 3"));
    EXPECT_FALSE(DecodeCardPhoto(Decoder(""), PhotoBytes(), SystemClock(), photo, &why));
    EXPECT_THAT(why, ::testing::HasSubstr("no photo decoder is set"));
}

// The maker's decoder is per architecture: one of another is named when the
// library starts, not left to the helper's bare loader error at each card.
TEST(PhotoDecoder, ADecoderOfAnotherArchitectureIsNamedAtStart) {
    torvane_test::TempDir dir;
    std::string foreign;
    DevicesConfig devices;
    devices.idcard.reader = "off";
    devices.idcard.decoder = dir.Write("decoder.so", torvane_test::ForeignElfHeader(&foreign));
    devices.idcard.decoderFunction = "fake_decode";
    ::testing::internal::CaptureStderr();
    { IdCardReader reader(devices); }
    EXPECT_THAT(::testing::internal::GetCapturedStderr(),
                ::testing::HasSubstr("libLumarrow: [idcard] decoder=" + devices.idcard.decoder +
                                     ": wrong architecture: built for " + foreign));
    devices.idcard.decoder = GOOD_DECODER;
    ::testing::internal::CaptureStderr();
    { IdCardReader reader(devices); }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// ---- The card functions' reader ----

TEST_F(FakeReaderFixture, CardFunctionsGiveTheRealCard) {
    DevicesConfig devices;
    devices.idcard.reader = "/dev/ttyFAKE";
    devices.idcard.present = true;  // never used while a real reader answers
    devices.idcard.decoder = GOOD_DECODER;
    devices.idcard.decoderFunction = "fake_decode";
    IdCardReader reader(devices, clock, Opener());
    reader.SetDecoderHelper(PHOTO_DECODER_HELPER);
    EXPECT_FALSE(reader.Read());
    EXPECT_EQ(reader.Field(IdField::kName), "");
    PlaceCard();
    ASSERT_TRUE(reader.Read());
    const std::pair<IdField, const char*> fields[] = {{IdField::kName, "王样本"},
                                                      {IdField::kSex, "女"},
                                                      {IdField::kNation, "汉"},
                                                      {IdField::kBirth, "1985-06-15"},
                                                      {IdField::kAddress, "演示市样本区测试路7号"},
                                                      {IdField::kNumber, "000000198506150000"},
                                                      {IdField::kDepartment, "演示市公安局"},
                                                      {IdField::kTerm, "2015.06.15-2035.06.15"}};
    for (const auto& [field, utf8] : fields)
        EXPECT_EQ(reader.Field(field), common::Utf8ToCp936(utf8)) << utf8;
    const std::string photo = reader.PhotoBase64();
    EXPECT_FALSE(photo.empty());
    // Read again at once: the card just read stands, with the same photo.
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Field(IdField::kName), common::Utf8ToCp936("王样本"));
    EXPECT_EQ(reader.PhotoBase64(), photo);

    // Without a decoder: the text, no photo.
    devices.idcard.decoder.clear();
    IdCardReader withoutDecoder(devices, clock, Opener());
    PlaceCard();
    ASSERT_TRUE(withoutDecoder.Read());
    EXPECT_EQ(withoutDecoder.Field(IdField::kName), common::Utf8ToCp936("王样本"));
    EXPECT_EQ(withoutDecoder.PhotoBase64(), "");
}

TEST_F(FakeReaderFixture, VirtualCardOnlyWhileNoRealReaderWasFound) {
    DevicesConfig devices;
    devices.idcard.reader = "auto";
    devices.idcard.present = true;
    devices.idcard.usbIds = "1a86:7523";
    // No sysfs: no port of the listed ids, so the virtual card.
    setenv("LUMARROW_SYSFS", "/nonexistent-sysfs", 1);
    IdCardReader reader(devices, clock, Opener());
    ASSERT_TRUE(reader.Read());
    EXPECT_EQ(reader.Field(IdField::kName), common::Utf8ToCp936(devices.idcard.name));
    // reader=off: the virtual card, no port is looked for.
    devices.idcard.reader = "off";
    IdCardReader off(devices, clock, Opener("(never)"));
    EXPECT_TRUE(off.Read());
    EXPECT_EQ(opens, 0);
    // A named port that does not answer: no sample person in its place.
    devices.idcard.reader = "/dev/ttyFAKE";
    state->plugged = false;
    IdCardReader named(devices, clock, Opener());
    EXPECT_FALSE(named.Read());
}

// ---- Exclusive access, as an ordinary user (TIOCEXCL does not stop root) ----

// Opens `path` for reading and writing as the user nobody (any program will
// do: the exclusive mark stops every other opener); 0 or the errno.
int TryOpenAs(const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
        execl("/usr/bin/setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
              "/usr/bin/python3", "-c",
              "import os, sys\n"
              "try:\n"
              "    os.close(os.open(sys.argv[1], os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK))\n"
              "except OSError as e:\n"
              "    sys.exit(e.errno)\n",
              path.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SerialPort, ExclusiveAgainstAnotherUser) {
    if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0 ||
        access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    ASSERT_EQ(chmod(name, 0666), 0);
    {
        SerialOpenResult held = OpenSerialPort(name, 115200);
        ASSERT_TRUE(held.link) << held.why;
        EXPECT_EQ(TryOpenAs(name), EBUSY);
    }
    // Released: the same user opens it, so EBUSY came from the exclusive hold.
    EXPECT_EQ(TryOpenAs(name), 0);
    ASSERT_EQ(chmod(name, 0600), 0);
    EXPECT_EQ(TryOpenAs(name), EACCES);
    close(master);
}

TEST(SerialPort, RawCloseOnExecAndNotATerminal) {
    int master = -1, slave = -1;
    char name[128];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    close(slave);
    SerialOpenResult port = OpenSerialPort(name, 115200);
    ASSERT_TRUE(port.link) << port.why;
    // Bytes pass unchanged both ways (raw: no echo, no CR/LF mapping).
    const Bytes bytes{0x0D, 0x0A, 0x11, 0x13, 0x03, 0xFF, 0x00};
    ASSERT_TRUE(port.link->Write(bytes.data(), bytes.size()));
    Bytes seen(bytes.size());
    ASSERT_EQ(read(master, seen.data(), seen.size()), static_cast<ssize_t>(bytes.size()));
    EXPECT_EQ(seen, bytes);
    ASSERT_EQ(write(master, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    Bytes back(16);
    long total = 0;
    while (total < static_cast<long>(bytes.size())) {
        long n = port.link->Read(back.data() + total, back.size() - total, 1000);
        ASSERT_GT(n, 0);
        total += n;
    }
    back.resize(static_cast<std::size_t>(total));
    EXPECT_EQ(back, bytes);
    // Every descriptor of the port is close-on-exec.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        fs::path target = fs::read_symlink(entry.path(), error);
        if (!error && target == name) {
            int fd = std::atoi(entry.path().filename().c_str());
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    // The master hung up: the reader is gone.
    close(master);
    EXPECT_EQ(port.link->Read(back.data(), back.size(), 1000), -1);

    SerialOpenResult notTty = OpenSerialPort("/dev/null", 115200);
    EXPECT_FALSE(notTty.link);
    EXPECT_EQ(notTty.error, ENOTTY);
}

}  // namespace
}  // namespace lumarrow
