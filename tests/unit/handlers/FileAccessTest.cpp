// Which files pages may have read or written: images and PDFs outside hidden
// folders, checked once and handed on as an open file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "handlers/FileAccess.h"
#include "support/TempDir.h"

namespace {

// The rules refuse hidden folders, so these files live under /tmp, never under
// a $TMPDIR that could lie inside one.
class Folder : public torvane_test::TempDir {
  public:
    Folder() : TempDir("torvane-rules", "/tmp") {}
};

const std::string kJpeg("\xFF\xD8\xFF\xE0rest", 8);
// A PNG's signature and its IHDR chunk (1x1).
const std::string kPng("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x01\0\0\0\x01\x08\x02\0\0\0", 29);

std::string Content(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(FileRules, ReadsOnlyImagesAndPdfsOutsideHiddenFolders) {
    Folder f;
    f.MakeFolder(".ssh");
    f.MakeFolder("docs");
    std::string key = f.Write(".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----");
    std::string hiddenImage = f.Write(".ssh/photo.jpg", kJpeg);
    std::string text = f.Write("docs/notes.txt", "hello");
    std::string jpeg = f.Write("docs/a.jpg", kJpeg);
    std::string png = f.Write("docs/b.png", kPng);
    std::string pdf = f.Write("docs/c.pdf", "%PDF-1.4\n");
    std::string gif = f.Write("docs/d.gif", std::string("GIF89a\x01\0\x01\0\0\0\0;", 14));
    std::string webp =
        f.Write("docs/e.webp", std::string("RIFF\x10\0\0\0WEBPVP8L\x05\0\0\0\x2f\0\0\0\0", 26));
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
        {f.path() + "/docs/none.jpg", "no such file"},  // nothing is handed on
        {key, "inside a hidden folder"},
        {hiddenImage, "inside a hidden folder"},
        {f.path() + "/docs/key.jpg", "inside a hidden folder"},
        {text, "not an image or PDF"},
        {riff, "not an image or PDF"},
        {f.path() + "/docs", "not a regular file"},
        {"/dev/zero", "not a regular file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::FileRuleBroken(c.path, handlers::FileUse::ReadImage, {}), c.rule)
            << c.path;

    std::string big = f.path() + "/docs/big.jpg";
    int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_EQ(write(fd, kJpeg.data(), kJpeg.size()), static_cast<ssize_t>(kJpeg.size()));
    ASSERT_EQ(ftruncate(fd, 65 * 1024 * 1024), 0);
    close(fd);
    EXPECT_EQ(handlers::FileRuleBroken(big, handlers::FileUse::ReadImage, {}),
              "larger than 64 MiB");
}

TEST(FileRules, WritesOnlyImagesOrPdfsByNameAndOverwriteOnlyTheirKind) {
    Folder f;
    f.MakeFolder(".config");
    std::string dir = f.MakeFolder("out");
    std::string oldJpeg = f.Write("out/old.jpg", kJpeg);
    std::string notImage = f.Write("out/fake.jpg", "#!/bin/sh");
    std::string oldPdf = f.Write("out/old.pdf", "%PDF-1.7");
    f.Write("out/bashrc.pdf", "alias ls=rm");
    symlink((f.path() + "/out/bashrc.pdf").c_str(), (dir + "/link.jpg").c_str());
    struct {
        std::string path;
        handlers::FileUse use;
        const char* rule;
    } cases[] = {
        {dir + "/new.jpg", handlers::FileUse::WriteCapture, ""},
        {dir + "/NEW.JPEG", handlers::FileUse::WriteCapture, ""},
        {dir + "/new.png", handlers::FileUse::WriteCapture, ""},
        {dir + "/new.bmp", handlers::FileUse::WriteCapture, ""},
        {oldJpeg, handlers::FileUse::WriteCapture, ""},
        {dir + "/new.pdf", handlers::FileUse::WritePdf, ""},
        {oldPdf, handlers::FileUse::WritePdf, ""},
        {dir + "/notes.txt", handlers::FileUse::WriteCapture,
         "not a .jpg, .jpeg, .png or .bmp name"},
        {dir + "/.bashrc", handlers::FileUse::WriteCapture, "not a .jpg, .jpeg, .png or .bmp name"},
        {dir + "/a.jpg", handlers::FileUse::WritePdf, "not a .pdf name"},
        {f.path() + "/.config/a.jpg", handlers::FileUse::WriteCapture, "inside a hidden folder"},
        {dir + "/missing/a.jpg", handlers::FileUse::WriteCapture, "no such folder"},
        {dir + "/link.jpg", handlers::FileUse::WriteCapture, "a symbolic link"},
        {notImage, handlers::FileUse::WriteCapture, "an existing file that is not an image"},
        {f.path() + "/out/bashrc.pdf", handlers::FileUse::WritePdf,
         "an existing file that is not a PDF"},
        {"", handlers::FileUse::WriteCapture, "no file name"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::FileRuleBroken(c.path, c.use, {}), c.rule) << c.path;
}

TEST(FileRules, FoldersSettingKeepsReadsAndWritesInside) {
    Folder f;
    std::string inside = f.MakeFolder("inside");
    std::string outside = f.MakeFolder("outside");
    std::string image = f.Write("outside/a.jpg", kJpeg);
    symlink(image.c_str(), (inside + "/escape.jpg").c_str());
    const std::vector<std::string> folders = {inside};
    EXPECT_EQ(
        handlers::FileRuleBroken(inside + "/new.jpg", handlers::FileUse::WriteCapture, folders),
        "");
    EXPECT_EQ(
        handlers::FileRuleBroken(outside + "/new.jpg", handlers::FileUse::WriteCapture, folders),
        "outside the allowed folders");
    EXPECT_EQ(handlers::FileRuleBroken(image, handlers::FileUse::ReadImage, folders),
              "outside the allowed folders");
    EXPECT_EQ(
        handlers::FileRuleBroken(inside + "/escape.jpg", handlers::FileUse::ReadImage, folders),
        "outside the allowed folders");
    // A folder whose name starts like an allowed one is another folder.
    std::string sibling = f.MakeFolder("inside2");
    EXPECT_EQ(
        handlers::FileRuleBroken(sibling + "/a.jpg", handlers::FileUse::WriteCapture, folders),
        "outside the allowed folders");
}

TEST(FileRules, SignaturesFollowEachFormatsHeader) {
    Folder f;
    auto le32 = [](std::uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    // A BMP: file header (size field 0, as often), a 40-byte info header.
    std::string bmp = "BM" + le32(0) + le32(0) + le32(54) + le32(40) + le32(2) + le32(3) +
                      std::string(28, '\0') + std::string(24, '\x7f');
    // A TIFF whose first directory (one entry) lies inside the file.
    std::string tiff = std::string("II*\0", 4) + le32(8) + std::string("\x01\0", 2) +
                       std::string("\x00\x01\x03\0\x01\0\0\0\x05\0\0\0", 12) + le32(0);
    struct {
        const char* name;
        std::string content;
        bool allowed;
    } cases[] = {
        {"bmp.bmp", bmp, true},
        {"text-bm.bmp", "BM is how this note starts, and it goes on as text.\n", false},
        {"tiff.tif", tiff, true},
        {"text-ii.tif", std::string("II*\0 and then some words of plain text", 38), false},
        {"far-ifd.tif", std::string("II*\0", 4) + le32(4096) + "short", false},
        {"jpeg-no-marker.jpg", std::string("\xFF\xD8\xFF\x20text", 8), false},
        {"png-no-ihdr.png", std::string("\x89PNG\r\n\x1A\nrest of it", 18), false},
        {"gif-short.gif", "GIF89a", false},
        {"riff-wav.webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
        {"pdf.pdf", "%PDF-1.7\n", true},
        {"pdf-text.pdf", "%PDF-ish notes\n", false},
    };
    for (const auto& c : cases) {
        std::string path = f.Write(c.name, c.content);
        EXPECT_EQ(handlers::FileRuleBroken(path, handlers::FileUse::ReadImage, {}),
                  c.allowed ? "" : "not an image or PDF")
            << c.name;
    }
    // A capture may replace a picture, never a text that starts like one.
    std::string capture = f.Write("capture.jpg", "BM is how this note starts\n");
    EXPECT_EQ(handlers::FileRuleBroken(capture, handlers::FileUse::WriteCapture, {}),
              "an existing file that is not an image");
}

TEST(FileRules, HiddenFilesLinksAndNamesInAnyScript) {
    Folder f;
    f.MakeFolder(".密");
    f.MakeFolder("相册");
    std::string secret = f.Write(".密/secret.jpg", kJpeg);
    std::string photo = f.Write("相册/照片.jpg", kJpeg);
    std::string face = f.Write(".face", kJpeg);
    std::string linked = f.Path("相册/linked.jpg");
    ASSERT_EQ(link(secret.c_str(), linked.c_str()), 0);
    struct {
        std::string path;
        handlers::FileUse use;
        const char* rule;
    } cases[] = {
        {secret, handlers::FileUse::ReadImage, "inside a hidden folder"},
        {f.path() + "/相册/../.密/secret.jpg", handlers::FileUse::ReadImage,
         "inside a hidden folder"},
        {f.path() + "/.密/new.jpg", handlers::FileUse::WriteCapture, "inside a hidden folder"},
        {photo, handlers::FileUse::ReadImage, ""},
        {f.path() + "/相册/新.jpg", handlers::FileUse::WriteCapture, ""},
        {face, handlers::FileUse::ReadImage, "a hidden file"},
        {f.path() + "/.new.jpg", handlers::FileUse::WriteCapture, "a hidden file"},
        // A second name of a file elsewhere (a hidden folder's) is refused.
        {linked, handlers::FileUse::ReadImage, "a file with other links"},
        {linked, handlers::FileUse::WriteCapture, "a file with other links"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(handlers::FileRuleBroken(c.path, c.use, {}), c.rule) << c.path;
}

TEST(FileRules, TheLibraryGetsANameOfTheCheckedFile) {
    Folder f;
    std::string dir = f.MakeFolder("out");
    std::string image = f.Write("out/a.jpg", kJpeg);
    handlers::CheckedFile read = handlers::CheckFile(image, handlers::FileUse::ReadImage, {});
    ASSERT_TRUE(read.Allowed()) << read.Rule();
    EXPECT_EQ(read.LibraryName().rfind("/proc/self/fd/", 0), 0u) << read.LibraryName();
    // Swapping the name for a link now changes nothing for the open file.
    ASSERT_EQ(rename(image.c_str(), (dir + "/moved.jpg").c_str()), 0);
    ASSERT_EQ(symlink("/etc/passwd", image.c_str()), 0);
    std::ifstream through(read.LibraryName(), std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(through)), {});
    EXPECT_EQ(content, kJpeg);

    // A new file written is made by the check, held open, and named only
    // once written: the name leads to that file even after the folder's name
    // is taken over by a link, and what took its name meanwhile is kept.
    handlers::CheckedFile write =
        handlers::CheckFile(dir + "/new.png", handlers::FileUse::WriteCapture, {});
    ASSERT_TRUE(write.Allowed()) << write.Rule();
    std::string name = write.LibraryName();
    EXPECT_EQ(name.rfind("/proc/self/fd/", 0), 0u) << name;
    f.MakeFolder("hidden-target");
    ASSERT_EQ(rename(dir.c_str(), (f.path() + "/was-out").c_str()), 0);
    ASSERT_EQ(symlink((f.path() + "/hidden-target").c_str(), dir.c_str()), 0);
    std::string planted = f.Write("planted.png", "");
    ASSERT_EQ(rename(planted.c_str(), (f.path() + "/was-out/new.png").c_str()), 0);
    std::ofstream(name, std::ios::binary | std::ios::trunc) << "x";
    EXPECT_FALSE(std::ifstream(f.path() + "/hidden-target/new.png").good());
    EXPECT_EQ(write.Finish(), "its name was taken while it was written");
    EXPECT_EQ(Content(f.path() + "/was-out/new.png"), "");  // the planted file is untouched
    EXPECT_FALSE(std::ifstream(f.path() + "/hidden-target/new.png").good());
}

TEST(FileRules, ANewFileAppearsWhenWrittenAndNeverEmpty) {
    Folder f;
    const std::string fresh = f.path() + "/fresh.jpg", unused = f.path() + "/unused.jpg";
    handlers::CheckedFile write = handlers::CheckFile(fresh, handlers::FileUse::WriteCapture, {});
    handlers::CheckedFile left = handlers::CheckFile(unused, handlers::FileUse::WriteCapture, {});
    ASSERT_TRUE(write.Allowed() && left.Allowed()) << write.Rule() << left.Rule();
    struct stat info;
    EXPECT_NE(lstat(fresh.c_str(), &info), 0);  // no name while it is written
    std::ofstream(write.LibraryName(), std::ios::binary | std::ios::trunc) << kJpeg;
    EXPECT_EQ(write.Finish(), "");
    EXPECT_EQ(Content(fresh), kJpeg);
    EXPECT_EQ(left.Finish(), "");  // the library wrote nothing: no file
    EXPECT_NE(lstat(unused.c_str(), &info), 0);
}

TEST(FileRules, OverwritingOnesOwnPictureWritesIntoIt) {
    Folder f;
    std::string old = f.Write("old.jpg", kJpeg);
    struct stat before, after;
    ASSERT_EQ(stat(old.c_str(), &before), 0);
    handlers::CheckedFile write = handlers::CheckFile(old, handlers::FileUse::WriteCapture, {});
    ASSERT_TRUE(write.Allowed()) << write.Rule();
    std::ofstream(write.LibraryName(), std::ios::binary | std::ios::trunc) << kPng;
    EXPECT_EQ(write.Finish(), "");  // not made by the check: kept whatever it holds
    ASSERT_EQ(stat(old.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(Content(old), kPng);
}

TEST(FileRules, InASharedFolderOnlyNewFilesOrOurOwn) {
    Folder f;
    std::string shared = f.MakeFolder("shared");
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    handlers::CheckedFile fresh =
        handlers::CheckFile(shared + "/scan.jpg", handlers::FileUse::WriteCapture, {});
    ASSERT_TRUE(fresh.Allowed()) << fresh.Rule();
    // Written, it appears as this user's.
    std::ofstream(fresh.LibraryName(), std::ios::binary | std::ios::trunc) << kJpeg;
    EXPECT_EQ(fresh.Finish(), "");
    struct stat info;
    ASSERT_EQ(lstat((shared + "/scan.jpg").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, geteuid());
    // Our own earlier picture may be replaced.
    std::string ours = f.Write("shared/ours.jpg", kJpeg);
    EXPECT_EQ(handlers::FileRuleBroken(ours, handlers::FileUse::WriteCapture, {}), "");
    if (geteuid() == 0) {
        // Another user's picture may not.
        std::string theirs = f.Write("shared/theirs.jpg", kJpeg);
        ASSERT_EQ(chown(theirs.c_str(), 65534, 65534), 0);
        EXPECT_EQ(handlers::FileRuleBroken(theirs, handlers::FileUse::WriteCapture, {}),
                  "another user's file in a folder others may write to");
    }
}

// Where others may write without the sticky bit, they may also rename or
// remove this user's files: nothing is written there. Reads stay allowed.
TEST(FileRules, ASharedFolderWithoutTheStickyBitIsNotWrittenTo) {
    Folder f;
    const std::string refused = "a folder others may write to without the sticky bit";
    struct {
        mode_t mode;
        gid_t group;  // (gid_t)-1: the folder keeps this user's group
        const char* rule;
    } cases[] = {
        {0777, static_cast<gid_t>(-1), refused.c_str()},
        {0757, static_cast<gid_t>(-1), refused.c_str()},
        {01777, static_cast<gid_t>(-1), ""},
        {0775, static_cast<gid_t>(-1), ""},  // only this user's own group
        {0775, 65534, refused.c_str()},
        {01775, 65534, ""},
        {0755, 65534, ""},
    };
    int i = 0;
    for (const auto& c : cases) {
        std::string dir = f.MakeFolder("d" + std::to_string(i++));
        if (c.group != static_cast<gid_t>(-1) && chown(dir.c_str(), geteuid(), c.group) != 0)
            continue;  // not root: that group cannot be given
        ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
        const std::pair<const char*, handlers::FileUse> writes[] = {
            {"/new.jpg", handlers::FileUse::WriteCapture},
            {"/new.pdf", handlers::FileUse::WritePdf}};
        for (const auto& [leaf, use] : writes)
            EXPECT_EQ(handlers::FileRuleBroken(dir + leaf, use, {}), c.rule) << dir << leaf;
        std::string image = dir + "/a.jpg";
        std::ofstream(image, std::ios::binary) << kJpeg;
        EXPECT_TRUE(handlers::CheckFile(image, handlers::FileUse::ReadImage, {}).Allowed()) << dir;
    }
}

TEST(FileRules, OpeningWithoutLinksRefusesAnyLinkOnTheWay) {
    Folder f;
    f.MakeFolder("real");
    std::string image = f.Write("real/a.jpg", kJpeg);
    ASSERT_EQ(symlink((f.path() + "/real").c_str(), (f.path() + "/via").c_str()), 0);
    ASSERT_EQ(symlink(image.c_str(), (f.path() + "/b.jpg").c_str()), 0);
    std::string base = f.Resolved();
    for (bool walkOnly : {false, true}) {
        int fd = handlers::OpenWithoutLinks(base + "/real/a.jpg", O_RDONLY, walkOnly);
        EXPECT_GE(fd, 0) << walkOnly;
        if (fd >= 0) close(fd);
        for (const char* linked : {"/via/a.jpg", "/b.jpg"}) {
            fd = handlers::OpenWithoutLinks(base + linked, O_RDONLY, walkOnly);
            EXPECT_LT(fd, 0) << linked << " " << walkOnly;
            if (fd >= 0) close(fd);
        }
    }
}

TEST(FileRules, PagePathsLoseTheirSurroundingQuotesOnce) {
    EXPECT_EQ(handlers::PagePath("\"\"/a b/c.pdf\""), "/a b/c.pdf");
    EXPECT_EQ(handlers::PagePath("\"\""), "");
    EXPECT_EQ(handlers::PagePath("/a\"b.jpg"), "/a\"b.jpg");
}

TEST(FileRules, Image2Base64ReadsThePathAsGivenWhenThatNameExists) {
    Folder f;
    std::string obrien = f.Write("O'Brien.jpg", kJpeg);
    std::string photo = f.Write("photo.jpg", kJpeg);
    const std::string dir = f.path();
    struct {
        std::string text;  // as the dispatcher cuts it from the request
        std::string path;
    } cases[] = {
        {"\"" + obrien + "\"", obrien},
        {obrien, obrien},
        // No such name: the quotes go, as they always did.
        {"\"" + dir + "/ph'oto.jpg\"", photo},
        {"\"" + dir + "/\"photo.jpg\"", photo},
        {"\"" + dir + "/none'.jpg\"", dir + "/none.jpg"},
    };
    for (const auto& c : cases) EXPECT_EQ(handlers::Image2Base64Path(c.text), c.path) << c.text;
}
