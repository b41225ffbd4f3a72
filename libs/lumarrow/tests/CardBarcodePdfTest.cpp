// The identity-card reader, barcode reading and the PDF pool through the C
// interface. Run once with a card on the reader and once (--no-card) without.
#include <ZXing/BarcodeFormat.h>
#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>
#include <ZXing/TextUtfEncoding.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <opencv2/imgproc.hpp>
#include <sstream>

#include "TestSupport.h"
#include "torvane/common/Cp936.h"
#include "torvane/devices/Lumarrow.h"

using lumarrow_test::DecodeBase64;
using lumarrow_test::DecodeImage;
using lumarrow_test::EncodeImage;
using lumarrow_test::ReadBytes;
using lumarrow_test::WriteImage;
using ::testing::ElementsAre;

namespace {

// Set by main() before any test runs; everything the tests generate goes under it.
torvane_test::TempDir* scratch = nullptr;
// False with --no-card; main() then writes the card as absent and runs only the NoCard tests.
bool cardPresent = true;

// Camera indexes of the devices file written in main().
constexpr int kDocument = 0;  // the default document camera, 1920x1080
// Indexes 1 to 5 are the folder cameras over qr, code128, ean13, several and none, in that order.
constexpr int kQr = 1;        // folder cameras, each with one generated picture
constexpr int kCode128 = 2;
constexpr int kEan13 = 3;
constexpr int kSeveral = 4;
constexpr int kNone = 5;

// The card of the devices file: fields with blanks inside and Chinese text.
const char* const kName = "李测试";
const char* const kAddress = "测试省演示市样本区虚构街道88号院3单元";
const char* const kNumber = "000000200002290000";
// The size of holder.png; the photo the getters return must have the same size.
constexpr int kPhotoWidth = 300, kPhotoHeight = 400;

// ---- generated pictures -------------------------------------------------

cv::Mat Code(ZXing::BarcodeFormat format, const std::string& text, int width, int height) {
    // Draws a code black on white. A QR code gets margin 2 and UTF-8, so its non-ASCII text is
    // encoded as such; the linear codes get margin 10.
    ZXing::MultiFormatWriter writer(format);
    writer.setMargin(format == ZXing::BarcodeFormat::QRCode ? 2 : 10);
    if (format == ZXing::BarcodeFormat::QRCode) writer.setEncoding(ZXing::CharacterSet::UTF8);
    ZXing::BitMatrix bits = writer.encode(ZXing::TextUtfEncoding::FromUtf8(text), width, height);
    // Starts all white in BGR and paints only the set bits black, so the image has exactly the
    // matrix's size.
    cv::Mat image(bits.height(), bits.width(), CV_8UC3, cv::Scalar(255, 255, 255));
    for (int y = 0; y < bits.height(); ++y)
        for (int x = 0; x < bits.width(); ++x)
            if (bits.get(x, y)) image.at<cv::Vec3b>(y, x) = cv::Vec3b(0, 0, 0);
    return image;
}

void Paste(cv::Mat& sheet, const cv::Mat& code, int x, int y) {
    // The code must fit inside the sheet at (x, y), otherwise the region of interest throws.
    code.copyTo(sheet(cv::Rect(x, y, code.cols, code.rows)));
}

void WritePicture(const std::string& folder, const cv::Mat& picture) {
    // Each folder camera gets its own folder holding a single picture.png.
    std::filesystem::create_directories(scratch->Path(folder));
    ASSERT_TRUE(WriteImage(scratch->Path(folder + "/picture.png"), picture));
}

void WritePictures() {
    using ZXing::BarcodeFormat;
    WritePicture("qr", Code(BarcodeFormat::QRCode, "https://example.org/扫码?id=7", 300, 300));
    WritePicture("code128", Code(BarcodeFormat::Code128, "TV-128-ABC", 500, 120));
    WritePicture("ean13", Code(BarcodeFormat::EAN13, "4006381333931", 400, 150));
    // Two lines of two codes; the right code of the first line sits a little
    // lower than the left one and still reads as the same line.
    cv::Mat sheet(800, 1000, CV_8UC3, cv::Scalar(255, 255, 255));
    // The QR code spans y 40 to 290 (centre 165) and the Code 128 y 110 to 230 (centre 170), close
    // enough to count as one line; both centres of the second line are at 550 (480+70 and
    // 450+100).
    Paste(sheet, Code(BarcodeFormat::QRCode, "first", 250, 250), 60, 40);
    Paste(sheet, Code(BarcodeFormat::Code128, "second", 400, 120), 480, 110);
    Paste(sheet, Code(BarcodeFormat::EAN13, "9780201379624", 360, 140), 60, 480);
    Paste(sheet, Code(BarcodeFormat::QRCode, "fourth", 200, 200), 600, 450);
    WritePicture("several", sheet);
    // Light grey, with text but no code: the reader must return nothing.
    cv::Mat plain(480, 640, CV_8UC3, cv::Scalar(240, 240, 240));
    cv::putText(plain, "no code here", {50, 240}, cv::FONT_HERSHEY_SIMPLEX, 2, {0, 0, 0}, 3);
    WritePicture("none", plain);
    // The holder's photo, BGR (90, 140, 200) with a lighter disc; its red channel later locates
    // the photo on the card front.
    cv::Mat photo(kPhotoHeight, kPhotoWidth, CV_8UC3, cv::Scalar(90, 140, 200));
    cv::circle(photo, {150, 170}, 90, cv::Scalar(120, 170, 230), cv::FILLED);
    // Written outside the camera folders; the devices file names it by a quoted relative path.
    ASSERT_TRUE(WriteImage(scratch->Path("holder.png"), photo));
}

void WriteDevicesFile() {
    std::ofstream ini(scratch->Path("devices.ini"));
    // Camera 0 is the document camera with no size given; the others are 640x480 folder cameras.
    ini << "[cameras]\ncount=6\n"
        << "[camera0]\nname=Document\nsource=document\nfps=0\n";
    const char* folders[] = {"qr", "code128", "ean13", "several", "none"};
    for (int i = 0; i < 5; ++i)
        ini << "[camera" << i + 1 << "]\nwidth=640\nheight=480\nsource=" << folders[i] << "\n";
    // present follows --no-card, and every other field is the same either way. The UTF-8 text is
    // written as it is.
    ini << "[idcard]\npresent=" << (cardPresent ? 1 : 0) << "\nname=" << kName
        << "\nsex=女\nnation=汉\nbirth=2000-02-29\naddress=" << kAddress << "\nnumber=" << kNumber
        << "\ndepartment=演示市公安局\nterm=2021.03.01-2031.03.01\nphoto=\"holder.png\"\n";
}

// The getters return CP936, so expected values written as UTF-8 literals are converted first.
std::string Cp936(const char* utf8) { return common::Utf8ToCp936(utf8); }

// ---- the identity card --------------------------------------------------

std::vector<std::string> AllFields() {
    // The order matches the ElementsAre list in FieldsInCp936.
    return {KqGetIDName(),    KqGetIDSex(), KqGetIDNation(), KqGetIDBirthFull(),
            KqGetIDAddress(), KqGetIDNum(), KqGetIDDepart(), KqGetIDTermDay()};
}

// Dark pixels (ink) in a region of a card picture.
int Ink(const cv::Mat& card, cv::Rect region) {
    cv::Mat grey, dark;
    cv::cvtColor(card(region), grey, cv::COLOR_BGR2GRAY);
    // Inverted threshold: pixels at or below grey 100 are set, so countNonZero counts the ink.
    cv::threshold(grey, dark, 100, 255, cv::THRESH_BINARY_INV);
    return cv::countNonZero(dark);
}

TEST(Card, GettersAreEmptyBeforeAnyRead) {
    // Relies on gtest's default run order, the order of declaration: this test must run before any
    // test calls KqReadIDCard.
    if (!cardPresent) GTEST_SKIP();
    for (const std::string& field : AllFields()) EXPECT_EQ(field, "");
    EXPECT_STREQ(KqGetIDHeadImageBase64(), "");
    EXPECT_STREQ(KqGetIDHeadImagePath(), "");
    EXPECT_STREQ(KqMakeIDCardBase64(), "");
}

TEST(Card, FieldsInCp936) {
    if (!cardPresent) GTEST_SKIP();
    // The ASCII fields (birth, number, term) come back as written, and the Chinese ones in CP936.
    ASSERT_TRUE(KqReadIDCard());
    EXPECT_THAT(AllFields(),
                ElementsAre(Cp936(kName), Cp936("女"), Cp936("汉"), "2000-02-29", Cp936(kAddress),
                            kNumber, Cp936("演示市公安局"), "2021.03.01-2031.03.01"));
}

TEST(Card, PhotoAsBase64JpegAndAsFile) {
    if (!cardPresent) GTEST_SKIP();
    ASSERT_TRUE(KqReadIDCard());
    std::vector<unsigned char> jpeg = DecodeBase64(KqGetIDHeadImageBase64());
    // At least three bytes before indexing; FF D8 marks the start of a JPEG.
    ASSERT_GE(jpeg.size(), 3u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    cv::Mat photo = DecodeImage(jpeg);
    EXPECT_EQ(photo.size(), cv::Size(kPhotoWidth, kPhotoHeight));

    std::string path = KqGetIDHeadImagePath();
    // The photo file lives in a subfolder of XDG_RUNTIME_DIR, which main() points at the scratch
    // folder.
    EXPECT_EQ(path.rfind(scratch->path() + "/torvane/", 0), 0u) << path;
    std::vector<unsigned char> file = ReadBytes(path);
    // The file holds exactly the bytes of the base64 photo.
    EXPECT_EQ(file, jpeg);
    // Gone files come back with the next read.
    std::filesystem::remove(path);
    ASSERT_TRUE(KqReadIDCard());
    // The next read writes the file again at the same path.
    EXPECT_EQ(KqGetIDHeadImagePath(), path);
    EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

std::vector<std::string> FolderListing(const std::string& folder) {
    std::vector<std::string> names;
    // Sorted so that listings can be compared whatever order the directory gives.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The permission bits of a file (not of what a link there points to).
unsigned Mode(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

TEST(Card, PhotoFileIsTheUsersAloneAndReplacesAPlantedLink) {
    if (!cardPresent) GTEST_SKIP();
    // With umask 0 a plain creation would get 0666, so mode 0600 shows that the photo's mode is
    // set regardless of the umask.
    const mode_t before = ::umask(0);
    ASSERT_TRUE(KqReadIDCard());
    std::string path = KqGetIDHeadImagePath();
    ::umask(before);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(Mode(path), 0600u);
    // A link planted where the photo goes is replaced, not written through.
    const std::string planted = scratch->Path("planted.txt");
    std::ofstream(planted) << "keep";
    std::filesystem::remove(path);
    // A link at the photo's path, pointing to a file the test owns.
    std::filesystem::create_symlink(planted, path);
    const std::string folder = std::filesystem::path(path).parent_path();
    // Taken after the link is planted, so any extra entry afterwards is a file the read left
    // behind.
    const auto listing = FolderListing(folder);
    ASSERT_TRUE(KqReadIDCard());
    EXPECT_EQ(KqGetIDHeadImagePath(), path);
    EXPECT_EQ(lumarrow_test::ReadText(planted), "keep");
    // The link itself was replaced by a regular file, and the planted target kept its text.
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(Mode(path), 0600u);
    EXPECT_EQ(ReadBytes(path), DecodeBase64(KqGetIDHeadImageBase64()));
    EXPECT_EQ(FolderListing(folder), listing);  // no temporary file left behind
}

TEST(Card, ComposedSidesDecodeAtTheirSizes) {
    if (!cardPresent) GTEST_SKIP();
    ASSERT_TRUE(KqReadIDCard());
    cv::Mat front = DecodeImage(DecodeBase64(KqMakeIDCardFrontBase64()));
    cv::Mat back = DecodeImage(DecodeBase64(KqMakeIDCardBackBase64()));
    cv::Mat sheet = DecodeImage(DecodeBase64(KqMakeIDCardBase64()));
    // Each side is 856x540. The sheet is 936x1200, the two sides stacked with 40-pixel margins:
    // 856 + 2*40 = 936 and 2*540 + 3*40 = 1200.
    EXPECT_EQ(front.size(), cv::Size(856, 540));
    EXPECT_EQ(back.size(), cv::Size(856, 540));
    EXPECT_EQ(sheet.size(), cv::Size(936, 1200));
    ASSERT_FALSE(front.empty());
    ASSERT_FALSE(back.empty());
    ASSERT_FALSE(sheet.empty());
    // The photo sits at the right of the front: the holder's colours there.
    cv::Scalar photoMean = cv::mean(front(cv::Rect(600, 110, 180, 230)));
    // The holder's red values are 200 and 230, so a mean near 215 in channel 2 (red in BGR) finds
    // the photo.
    EXPECT_NEAR(photoMean[2], 215, 25);
    // Text where the name, the address (two lines) and the number stand.
    EXPECT_GT(Ink(front, cv::Rect(170, 75, 200, 45)), 300);
    EXPECT_GT(Ink(front, cv::Rect(170, 270, 380, 40)), 800);
    EXPECT_GT(Ink(front, cv::Rect(170, 312, 380, 40)), 300);
    EXPECT_GT(Ink(front, cv::Rect(250, 435, 420, 45)), 800);
    EXPECT_GT(Ink(back, cv::Rect(290, 365, 300, 45)), 300);
    // The sheet carries both sides, unchanged up to JPEG rounding.
    cv::Mat top = sheet(cv::Rect(40, 40, 856, 540)), bottom = sheet(cv::Rect(40, 620, 856, 540));
    // A mean absolute difference per pixel under 6 allows for JPEG rounding.
    EXPECT_LT(cv::norm(top, front, cv::NORM_L1) / front.total(), 6.0);
    EXPECT_LT(cv::norm(bottom, back, cv::NORM_L1) / back.total(), 6.0);
}

TEST(Card, NameIsDrawnInChineseGlyphs) {
    if (!cardPresent) GTEST_SKIP();
    ASSERT_TRUE(KqReadIDCard());
    cv::Mat front = DecodeImage(DecodeBase64(KqMakeIDCardFrontBase64()));
    ASSERT_FALSE(front.empty());
    // Three characters: three separate blobs of ink in a row, each about as
    // wide as it is tall, as CJK glyphs are (a missing glyph would give boxes
    // or nothing).
    cv::Mat grey, dark;
    cv::cvtColor(front(cv::Rect(165, 75, 200, 45)), grey, cv::COLOR_BGR2GRAY);
    // The dark pixels of the name area are set.
    cv::threshold(grey, dark, 100, 255, cv::THRESH_BINARY_INV);
    std::vector<int> columns;
    // 1 for each column that holds any ink.
    for (int x = 0; x < dark.cols; ++x) columns.push_back(cv::countNonZero(dark.col(x)) > 0);
    int runs = 0;
    for (int x = 0; x < dark.cols; ++x)
        if (columns[x] && (x == 0 || !columns[x - 1])) ++runs;
    EXPECT_GE(runs, 3);
    cv::Rect box = cv::boundingRect(dark);
    // Wider than 75 and about 29 high (within 7): a row of squarish glyphs, not a single box.
    EXPECT_GT(box.width, 75);
    EXPECT_NEAR(box.height, 29, 7);
}

TEST(NoCard, ReadFailsAndGettersAreEmpty) {
    if (cardPresent) GTEST_SKIP();
    // With no card the read fails and no getter returns leftover data.
    EXPECT_FALSE(KqReadIDCard());
    for (const std::string& field : AllFields()) EXPECT_EQ(field, "");
    EXPECT_STREQ(KqGetIDHeadImageBase64(), "");
    EXPECT_STREQ(KqGetIDHeadImagePath(), "");
    EXPECT_STREQ(KqMakeIDCardBase64(), "");
    EXPECT_STREQ(KqMakeIDCardFrontBase64(), "");
    EXPECT_STREQ(KqMakeIDCardBackBase64(), "");
    // No photo file is written when there is no card.
    EXPECT_FALSE(std::filesystem::exists(scratch->Path("torvane/torvane_idcard_photo.jpg")));
}

// ---- barcodes ---------------------------------------------------------------

TEST(Barcode, ReadsQrCode) {
    // Skipped in the no-card run; the default filter there would not select it anyway, so the skip
    // covers runs with an explicit filter.
    if (!cardPresent) GTEST_SKIP();
    // The decoded UTF-8 text is handed on in CP936.
    EXPECT_EQ(KqReadBarcode(kQr), Cp936("https://example.org/扫码?id=7"));
}

TEST(Barcode, ReadsCode128) {
    if (!cardPresent) GTEST_SKIP();
    EXPECT_STREQ(KqReadBarcode(kCode128), "TV-128-ABC");
}

TEST(Barcode, ReadsEan13) {
    if (!cardPresent) GTEST_SKIP();
    EXPECT_STREQ(KqReadBarcode(kEan13), "4006381333931");
}

TEST(Barcode, SeveralInReadingOrderOnePerLine) {
    if (!cardPresent) GTEST_SKIP();
    // Codes are read top to bottom, left to right within a line, and joined by newlines with none
    // after the last.
    EXPECT_STREQ(KqReadBarcode(kSeveral), "first\nsecond\n9780201379624\nfourth");
}

TEST(Barcode, NoneGivesAnEmptyText) {
    if (!cardPresent) GTEST_SKIP();
    EXPECT_STREQ(KqReadBarcode(kNone), "");
}

TEST(Barcode, DocumentCameraPage) {
    if (!cardPresent) GTEST_SKIP();
    // The page carries the same reference as QR code and as Code 128.
    EXPECT_STREQ(KqReadBarcode(kDocument), "TORVANE-0001");
    // Turned a quarter, it still reads.
    KqRotateRight(kDocument);
    // The left turn afterwards restores the camera for later tests, since no fixture does.
    EXPECT_STREQ(KqReadBarcode(kDocument), "TORVANE-0001");
    KqRotateLeft(kDocument);
}

TEST(Barcode, NoSuchCamera) {
    if (!cardPresent) GTEST_SKIP();
    // 6 is the camera count, the first index past the end.
    EXPECT_STREQ(KqReadBarcode(6), "");
    EXPECT_STREQ(KqReadBarcode(-1), "");
}

// ---- PDF --------------------------------------------------------------------

// A JPEG whose JFIF header states `dpi` (0: no resolution).
std::vector<unsigned char> Jpeg(int width, int height, int dpi, cv::Scalar colour) {
    // A coloured background with a black rectangle in the top-left quarter, so the image isn't
    // uniform.
    cv::Mat image(height, width, CV_8UC3, colour);
    cv::rectangle(image, {10, 10, width / 2, height / 2}, cv::Scalar(0, 0, 0), cv::FILLED);
    std::vector<unsigned char> bytes;
    bytes = EncodeImage("jpg", image);
    // SOI, APP0 marker and length, "JFIF\0", version: then units and density.
    EXPECT_EQ(std::memcmp(&bytes[6], "JFIF", 4), 0);
    if (dpi > 0) {
        // Unit 1 means dots per inch; 100 dpi is written as 0x00, 0x64 in both densities.
        bytes[13] = 1;
        bytes[14] = bytes[16] = static_cast<unsigned char>(dpi >> 8);
        bytes[15] = bytes[17] = static_cast<unsigned char>(dpi & 0xFF);
    }
    return bytes;
}

unsigned long Crc32(const unsigned char* data, std::size_t size) {
    // Bitwise CRC-32 as PNG chunks use it: the reflected polynomial 0xEDB88320, an initial value
    // of all ones and a final inversion.
    unsigned long crc = 0xFFFFFFFFul;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        // 0 - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is XORed in only in that case.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320ul & (0 - (crc & 1)));
    }
    return crc ^ 0xFFFFFFFFul;
}

// A PNG with a pHYs chunk of `dpi` (converted to pixels per metre).
std::vector<unsigned char> Png(int width, int height, double dpi) {
    cv::Mat image(height, width, CV_8UC3, cv::Scalar(30, 160, 60));
    std::vector<unsigned char> bytes;
    bytes = EncodeImage("png", image);
    // pHYs counts per metre: 150 / 0.0254 = 5905.51, and adding 0.5 before truncating gives 5906,
    // which reads back as about 150.01 dpi; hence the rounding in PageSizes.
    const unsigned long ppm = static_cast<unsigned long>(dpi / 0.0254 + 0.5);
    // The length 9, big-endian, then the chunk type.
    std::vector<unsigned char> chunk = {0, 0, 0, 9, 'p', 'H', 'Y', 's'};
    for (int twice = 0; twice < 2; ++twice)
        for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back((ppm >> shift) & 0xFF);
    // Unit specifier 1, the metre.
    chunk.push_back(1);
    // The CRC covers the type and the data, 13 bytes, but not the length.
    const unsigned long crc = Crc32(chunk.data() + 4, chunk.size() - 4);
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back((crc >> shift) & 0xFF);
    // The 8-byte signature plus IHDR's 25 bytes (4 length, 4 type, 13 data, 4 CRC) place pHYs
    // directly after IHDR.
    bytes.insert(bytes.begin() + 8 + 25, chunk.begin(), chunk.end());  // after IHDR
    return bytes;
}

// Writes the bytes to a binary file, replacing whatever was there.
void Write(const std::string& path, const std::vector<unsigned char>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Page sizes in points as poppler's pdfinfo reports them, rounded to whole
// points (a PNG states its resolution in dots per metre).
std::vector<std::string> PageSizes(const std::string& pdf) {
    // Asks for the sizes of pages 1 to 100; stderr is joined in so that errors show in the failure
    // message.
    std::string command = "pdfinfo -f 1 -l 100 '" + pdf + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return {"popen failed"};
    std::string output;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    int status = ::pclose(pipe);
    EXPECT_EQ(status, 0) << output;
    // Lines such as "Page    1 size: 595.28 x 841.89 pts (A4)" and "Pages: 3".
    std::vector<std::string> sizes;
    int pageCount = -1;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        int page = 0;
        double width = 0, height = 0;
        // A size line gives the page number, width and height; any other line may hold the page
        // count.
        if (std::sscanf(line.c_str(), "Page %d size: %lf x %lf pts", &page, &width, &height) == 3) {
            // Sizes must be close to whole points: 300 px at 5906 per metre is 143.99 pt, well
            // within 0.05.
            EXPECT_NEAR(width, std::round(width), 0.05) << line;
            EXPECT_NEAR(height, std::round(height), 0.05) << line;
            sizes.push_back(std::to_string(std::lround(width)) + " x " +
                            std::to_string(std::lround(height)));
        } else {
            std::sscanf(line.c_str(), "Pages: %d", &pageCount);
        }
    }
    // Every page that pdfinfo counts must have a size line.
    EXPECT_EQ(pageCount, static_cast<int>(sizes.size())) << output;
    return sizes;
}

// True when needle occurs as one contiguous run in haystack; used to find the JPEG files embedded
// unchanged.
bool Contains(const std::vector<unsigned char>& haystack,
              const std::vector<unsigned char>& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
           haystack.end();
}

// Before each test: fresh images in a pdf subfolder and an empty pool. The encoded bytes are kept
// so that the JPEGs can be found inside the PDF.
class Pdf : public ::testing::Test {
  protected:
    void SetUp() override {
        // A skip in SetUp also skips the test body, so the no-card run touches no PDF files.
        if (!cardPresent) GTEST_SKIP();
        folder_ = scratch->Path("pdf");
        std::filesystem::create_directories(folder_);
        a_ = Jpeg(400, 300, 100, {200, 100, 50});  // 288 x 216 pt
        b_ = Png(300, 150, 150);                   // 144 x 72 pt
        c_ = Jpeg(500, 250, 0, {50, 100, 200});    // 200 dpi: 180 x 90 pt
        Write(File("a.jpg"), a_);
        Write(File("b.png"), b_);
        Write(File("c.jpeg"), c_);
        // Text bytes named .jpg, for the cases with an unreadable image.
        Write(File("broken.jpg"), {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
        // The pool lives in the library across tests, so each test starts by emptying it.
        KqClearPDFPool();
    }
    std::string File(const std::string& name) const { return folder_ + "/" + name; }

    std::string folder_;
    // The encoded bytes of a.jpg, b.png and c.jpeg as written.
    std::vector<unsigned char> a_, b_, c_;
};

TEST_F(Pdf, OnePagePerImageInPoolOrderSizedByResolution) {
    // Pages follow the order in which files were added, and the same file added twice gives two
    // pages.
    EXPECT_EQ(KqAddPdfImageFile(File("c.jpeg").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(File("a.jpg").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(File("b.png").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(File("a.jpg").c_str()), 0);
    const std::string pdf = File("out.pdf");
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), 0);
    // 400x300 at 100 dpi gives 4 x 72 = 288 by 3 x 72 = 216 points; c at the default 200 dpi gives
    // 500/200 x 72 = 180 by 90.
    EXPECT_THAT(PageSizes(pdf), ElementsAre("180 x 90", "288 x 216", "144 x 72", "288 x 216"));
    // The JPEG files are in the PDF byte for byte.
    std::vector<unsigned char> bytes = ReadBytes(pdf);
    EXPECT_TRUE(Contains(bytes, a_));
    EXPECT_TRUE(Contains(bytes, c_));
    // Only the inputs and the output are there, so no temporary file remains.
    EXPECT_THAT(FolderListing(folder_),
                ElementsAre("a.jpg", "b.png", "broken.jpg", "c.jpeg", "out.pdf"));
}

TEST_F(Pdf, TakesBitmapsAsPages) {
    // Neither JPEG nor PNG: decoded and added as pixels, at the default 200 dpi.
    cv::Mat image(150, 300, CV_8UC3, cv::Scalar(40, 90, 160));
    Write(File("d.bmp"), EncodeImage("bmp", image));
    EXPECT_EQ(KqAddPdfImageFile(File("d.bmp").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(File("b.png").c_str()), 0);
    const std::string pdf = File("bitmap.pdf");
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), 0);
    // 300x150 at 200 dpi gives 1.5 x 72 = 108 by 54 points.
    EXPECT_THAT(PageSizes(pdf), ElementsAre("108 x 54", "144 x 72"));
}

TEST_F(Pdf, QuotedPathsAndUnreadableImagesSkipped) {
    EXPECT_EQ(KqAddPdfImageFile(("\"" + File("a.jpg") + "\"").c_str()), 0);
    // Unreadable, missing and folder paths return 0 but add no page, as the two-page result shows.
    EXPECT_EQ(KqAddPdfImageFile(File("broken.jpg").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(File("missing.png").c_str()), 0);
    EXPECT_EQ(KqAddPdfImageFile(folder_.c_str()), 0);  // a folder
    EXPECT_EQ(KqAddPdfImageFile("\""), -1);            // nothing but a quote
    // Empty and null paths fail, like a lone quote.
    EXPECT_EQ(KqAddPdfImageFile(""), -1);
    EXPECT_EQ(KqAddPdfImageFile(nullptr), -1);
    EXPECT_EQ(KqAddPdfImageFile(File("b.png").c_str()), 0);
    const std::string pdf = File("quoted.pdf");
    // The quotes around the output path are removed too.
    EXPECT_EQ(KqCreatePDF(("\"" + pdf + "\"").c_str()), 0);
    EXPECT_THAT(PageSizes(pdf), ElementsAre("288 x 216", "144 x 72"));
}

TEST_F(Pdf, ReplacesAnExistingFile) {
    const std::string pdf = File("again.pdf");
    // Three bytes of old content; afterwards pdfinfo reads a one-page PDF there.
    Write(pdf, {'o', 'l', 'd'});
    KqAddPdfImageFile(File("b.png").c_str());
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), 0);
    EXPECT_THAT(PageSizes(pdf), ElementsAre("144 x 72"));
}

TEST_F(Pdf, ASymbolicLinkIsReplacedNotFollowed) {
    const std::string target = File("target.txt");
    std::ofstream(target) << "keep";
    const std::string link = File("link.pdf");
    std::filesystem::create_symlink(target, link);
    const auto before = FolderListing(folder_);
    KqAddPdfImageFile(File("b.png").c_str());
    // The link is replaced by a regular PDF file, and its target keeps its text.
    EXPECT_EQ(KqCreatePDF(link.c_str()), 0);
    EXPECT_EQ(lumarrow_test::ReadText(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(link));
    EXPECT_THAT(PageSizes(link), ElementsAre("144 x 72"));
    EXPECT_EQ(FolderListing(folder_), before);  // no temporary file left behind
}

TEST_F(Pdf, GetsTheUsualPermissions) {
    KqAddPdfImageFile(File("a.jpg").c_str());
    // umask 027 gives 0640 and umask 0 gives 0666, as for captures.
    const mode_t before = ::umask(027);
    EXPECT_EQ(KqCreatePDF(File("mode640.pdf").c_str()), 0);
    ::umask(0);
    EXPECT_EQ(KqCreatePDF(File("mode666.pdf").c_str()), 0);
    ::umask(before);
    EXPECT_EQ(Mode(File("mode640.pdf")), 0640u);
    EXPECT_EQ(Mode(File("mode666.pdf")), 0666u);
}

TEST_F(Pdf, EmptyPoolWritesNoFile) {
    const std::string pdf = File("empty.pdf");
    // An empty pool fails without writing anything.
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), -1);
    KqAddPdfImageFile(File("broken.jpg").c_str());
    KqAddPdfImageFile(File("missing.jpg").c_str());
    // A pool of only unreadable images is still empty: still -1 and still no file.
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(pdf));
    // Cleared after images were added: empty again.
    KqAddPdfImageFile(File("a.jpg").c_str());
    KqClearPDFPool();
    EXPECT_EQ(KqCreatePDF(pdf.c_str()), -1);
    EXPECT_FALSE(std::filesystem::exists(pdf));
}

TEST_F(Pdf, UnwritablePathLeavesNothingBehind) {
    KqAddPdfImageFile(File("a.jpg").c_str());
    const auto before = FolderListing(folder_);
    // A path under a missing folder fails.
    EXPECT_EQ(KqCreatePDF(File("no/such/folder/out.pdf").c_str()), -1);
    std::filesystem::create_directory(File("taken.pdf"));  // a folder in the way
    // A folder at the target path makes the create fail, and the folder is left empty, not
    // replaced.
    EXPECT_EQ(KqCreatePDF(File("taken.pdf").c_str()), -1);
    EXPECT_TRUE(std::filesystem::is_directory(File("taken.pdf")));
    EXPECT_TRUE(std::filesystem::is_empty(File("taken.pdf")));
    std::filesystem::remove(File("taken.pdf"));
    // Failed creates leave no temporary file in the folder.
    EXPECT_EQ(FolderListing(folder_), before);
    // Empty, quotes-only and null paths fail.
    EXPECT_EQ(KqCreatePDF(""), -1);
    EXPECT_EQ(KqCreatePDF("\"\""), -1);
    EXPECT_EQ(KqCreatePDF(nullptr), -1);
    EXPECT_EQ(FolderListing(folder_), before);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Read after InitGoogleTest has removed gtest's own flags from argv.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--no-card") == 0) cardPresent = false;
    // Only when no filter was given: the card run then leaves out the NoCard tests, and the
    // no-card run keeps only them.
    if (::testing::GTEST_FLAG(filter) == "*")
        ::testing::GTEST_FLAG(filter) = cardPresent ? "-NoCard.*" : "NoCard.*";
    torvane_test::TempDir folder;
    scratch = &folder;
    // The holder's photo file goes to the per-user temporary folder, inside
    // the runtime folder: here.
    setenv("XDG_RUNTIME_DIR", folder.path().c_str(), 1);
    // The pictures and the devices file must exist before KqInit.
    WritePictures();
    WriteDevicesFile();
    setenv("LUMARROW_DEVICES", scratch->Path("devices.ini").c_str(), 1);
    KqInit();
    int result = RUN_ALL_TESTS();
    // Cleared before folder goes out of scope.
    scratch = nullptr;
    return result;
}
