// Which handshakes name this machine, where captures may be uploaded, and
// which files pages may have read or written.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "handlers/FileAccess.h"
#include "server/AccessRules.h"
#include "torvane/common/Cp936.h"

TEST(HostHeader, OnlyNamesOfThisMachineWithOurPort) {
    const std::vector<std::string> extra = {"Workstation.local"};
    struct {
        const char* host;
        bool allowed;
    } cases[] = {
        {"127.0.0.1:39830", true},
        {"127.0.0.1", true},
        {"localhost:39830", true},
        {"LOCALHOST", true},
        {"[::1]:39830", true},
        {"workstation.local:39830", true},
        {"192.168.1.7:39830", true},  // the configured listening address
        {"127.0.0.1:8080", false},
        {"evil.example:39830", false},
        {"localhost.evil.example", false},
        {"127.0.0.1.nip.io:39830", false},
        {"", false},
        {"[::1", false},
        {"localhost:39830x", false},
        {"user@localhost", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HostHeaderAllowed(c.host, 39830, "192.168.1.7", extra), c.allowed) << c.host;
    EXPECT_TRUE(HostHeaderAllowed("[fe80::1]:39830", 39830, "fe80::1", {}));
}

TEST(Upload, PagesMayUploadToTheirOwnHostOrListedHosts) {
    const std::vector<std::string> none, listed = {"Archive.Intranet"}, any = {"*"};
    struct {
        const char* url;
        const char* origin;
        const std::vector<std::string>& hosts;
        bool allowed;
    } cases[] = {
        {"http://app.example/up", "https://app.example", none, true},
        {"https://APP.example:8443/up", "https://app.example:443", none, true},
        {"http://127.0.0.1:9000/up", "http://app.example", none, false},
        {"http://archive.intranet/x", "http://app.example", listed, true},
        {"http://10.1.2.3/x", "http://app.example", any, true},
        {"http://10.1.2.3/x", "", none, true},  // a program of the same user
        {"ftp://app.example/up", "https://app.example", none, false},
        {"file:///etc/passwd", "", none, false},
        {"http://app.example@evil.example/", "https://app.example", none, false},
        {"http://a@b@app.example/", "https://app.example", none, false},
        {"http://evil.example#@app.example/", "https://app.example", none, false},
        {"http://app.example /x", "https://app.example", none, false},
        {"http://app.example%2eevil/", "https://app.example", none, false},
        {"http:///nohost", "", none, false},
        {"", "", none, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UploadAllowed(c.url, c.origin, c.hosts), c.allowed)
            << c.url << " from " << c.origin;
}

namespace {

class Folder {
  public:
    Folder() {
        char pattern[] = "/tmp/torvane-rules-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    ~Folder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string Write(const std::string& name, const std::string& content) const {
        std::string file = path_ + "/" + name;
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }
    std::string Make(const std::string& name) const {
        mkdir((path_ + "/" + name).c_str(), 0700);
        return path_ + "/" + name;
    }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

const std::string kJpeg("\xFF\xD8\xFF\xE0rest", 8);
const std::string kPng("\x89PNG\r\n\x1A\nrest", 12);

}  // namespace

TEST(FileRules, ReadsOnlyImagesAndPdfsOutsideHiddenFolders) {
    Folder f;
    f.Make(".ssh");
    f.Make("docs");
    std::string key = f.Write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
    std::string hiddenImage = f.Write(".ssh/photo.jpg", kJpeg);
    std::string text = f.Write("docs/notes.txt", "hello");
    std::string jpeg = f.Write("docs/a.jpg", kJpeg);
    std::string png = f.Write("docs/b.png", kPng);
    std::string pdf = f.Write("docs/c.pdf", "%PDF-1.4\n");
    std::string gif = f.Write("docs/d.gif", "GIF89a....");
    std::string webp = f.Write("docs/e.webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16));
    std::string riff = f.Write("docs/f.wav", std::string("RIFF\x10\0\0\0WAVEfmt ", 16));
    symlink(key.c_str(), (f.path() + "/docs/key.jpg").c_str());
    symlink(jpeg.c_str(), (f.path() + "/docs/link.jpg").c_str());
    struct {
        std::string path;
        const char* rule;  // empty: allowed
    } cases[] = {
        {jpeg, ""},
        {png, ""},
        {pdf, ""},
        {gif, ""},
        {webp, ""},
        {f.path() + "/docs/link.jpg", ""},
        {f.path() + "/docs/none.jpg", ""},  // names no file: the library says so
        {key, "inside a hidden folder"},
        {hiddenImage, "inside a hidden folder"},
        {f.path() + "/docs/key.jpg", "inside a hidden folder"},
        {text, "not an image or PDF"},
        {riff, "not an image or PDF"},
        {f.path() + "/docs", "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileRuleBroken(c.path, FileUse::ReadImage, {}), c.rule) << c.path;

    std::string big = f.path() + "/docs/big.jpg";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, kJpeg.data(), kJpeg.size()), static_cast<ssize_t>(kJpeg.size()));
    ASSERT_EQ(ftruncate(fd, 65 * 1024 * 1024), 0);
    close(fd);
    EXPECT_EQ(FileRuleBroken(big, FileUse::ReadImage, {}), "larger than 64 MiB");
}

TEST(FileRules, WritesOnlyImagesOrPdfsByNameAndOverwriteOnlyTheirKind) {
    Folder f;
    f.Make(".config");
    std::string dir = f.Make("out");
    std::string oldJpeg = f.Write("out/old.jpg", kJpeg);
    std::string notImage = f.Write("out/fake.jpg", "#!/bin/sh");
    std::string oldPdf = f.Write("out/old.pdf", "%PDF-1.7");
    f.Write("out/bashrc.pdf", "alias ls=rm");
    symlink((f.path() + "/out/bashrc.pdf").c_str(), (dir + "/link.jpg").c_str());
    struct {
        std::string path;
        FileUse use;
        const char* rule;
    } cases[] = {
        {dir + "/new.jpg", FileUse::WriteCapture, ""},
        {dir + "/NEW.JPEG", FileUse::WriteCapture, ""},
        {dir + "/new.png", FileUse::WriteCapture, ""},
        {dir + "/new.bmp", FileUse::WriteCapture, ""},
        {oldJpeg, FileUse::WriteCapture, ""},
        {dir + "/new.pdf", FileUse::WritePdf, ""},
        {oldPdf, FileUse::WritePdf, ""},
        {dir + "/notes.txt", FileUse::WriteCapture, "not a .jpg, .jpeg, .png or .bmp name"},
        {dir + "/.bashrc", FileUse::WriteCapture, "not a .jpg, .jpeg, .png or .bmp name"},
        {dir + "/a.jpg", FileUse::WritePdf, "not a .pdf name"},
        {f.path() + "/.config/a.jpg", FileUse::WriteCapture, "inside a hidden folder"},
        {dir + "/missing/a.jpg", FileUse::WriteCapture, "no such folder"},
        {dir + "/link.jpg", FileUse::WriteCapture, "a symbolic link"},
        {notImage, FileUse::WriteCapture, "an existing file that is not an image"},
        {f.path() + "/out/bashrc.pdf", FileUse::WritePdf, "an existing file that is not a PDF"},
        {"", FileUse::WriteCapture, "no file name"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileRuleBroken(c.path, c.use, {}), c.rule) << c.path;
}

TEST(FileRules, FoldersSettingKeepsReadsAndWritesInside) {
    Folder f;
    std::string inside = f.Make("inside");
    std::string outside = f.Make("outside");
    std::string image = f.Write("outside/a.jpg", kJpeg);
    symlink(image.c_str(), (inside + "/escape.jpg").c_str());
    const std::vector<std::string> folders = {inside};
    EXPECT_EQ(FileRuleBroken(inside + "/new.jpg", FileUse::WriteCapture, folders), "");
    EXPECT_EQ(FileRuleBroken(outside + "/new.jpg", FileUse::WriteCapture, folders),
              "outside the allowed folders");
    EXPECT_EQ(FileRuleBroken(image, FileUse::ReadImage, folders), "outside the allowed folders");
    EXPECT_EQ(FileRuleBroken(inside + "/escape.jpg", FileUse::ReadImage, folders),
              "outside the allowed folders");
    // A folder whose name starts like an allowed one is another folder.
    std::string sibling = f.Make("inside2");
    EXPECT_EQ(FileRuleBroken(sibling + "/a.jpg", FileUse::WriteCapture, folders),
              "outside the allowed folders");
}

TEST(FileRules, SurroundingQuotesAreRemovedAsTheLibraryDoes) {
    EXPECT_EQ(common::WithoutSurroundingQuotes("\"\"/a b/c.pdf\""), "/a b/c.pdf");
    EXPECT_EQ(common::WithoutSurroundingQuotes("\"\""), "");
    EXPECT_EQ(common::WithoutSurroundingQuotes("/a\"b.jpg"), "/a\"b.jpg");
}
