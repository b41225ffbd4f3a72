// The device libraries loaded at run time, against the card library doubles
// (build/doubles): a complete library, one without iChangePIN, none at all.
#include <gtest/gtest.h>

#include <string>

#include "handlers/DeviceLibraries.h"
#include "support/ElfHeader.h"
#include "support/TempDir.h"

namespace {

const std::string kDoubles = TORVANE_DOUBLES_DIR;

TEST(DeviceLibraries, ACompleteCardLibraryGivesEveryFunction) {
    handlers::DeviceLibraries libraries;
    handlers::LibraryLoad load = libraries.LoadCardReader(kDoubles + "/dc_reader");
    EXPECT_TRUE(load.loaded);
    EXPECT_TRUE(load.complete);
    ASSERT_NE(libraries.ReadSIEF05(), nullptr);
    EXPECT_NE(libraries.ReadSIEF06(), nullptr);
    EXPECT_NE(libraries.VerifyPin(), nullptr);
    EXPECT_NE(libraries.ChangePin(), nullptr);
    // The functions are the library's own, in the description's order.
    EXPECT_NE(libraries.ReadSIEF05(), libraries.ReadSIEF06());
    // Before it is loaded the face library compares nothing.
    EXPECT_EQ(libraries.FaceCompare(), nullptr);
}

TEST(DeviceLibraries, AMissingFunctionIsNullAndTheOthersStay) {
    handlers::LoadedLibrary library;
    handlers::LibraryLoad load =
        library.Load(handlers::kCardReaderLibrary, kDoubles + "/dc_reader_partial");
    EXPECT_TRUE(load.loaded);
    EXPECT_FALSE(load.complete);
    EXPECT_FALSE(library.Complete());
    for (std::size_t i = 0; i < handlers::kCardReaderLibrary.functions.size(); ++i) {
        bool changePin = std::string(handlers::kCardReaderLibrary.functions[i]) == "iChangePIN";
        EXPECT_EQ(library.Function(i) == nullptr, changePin)
            << handlers::kCardReaderLibrary.functions[i];
    }
    EXPECT_EQ(library.Function(handlers::kCardReaderLibrary.functions.size()), nullptr);
}

TEST(DeviceLibraries, AnAbsentLibraryGivesTheLoadersReason) {
    handlers::DeviceLibraries libraries;
    handlers::LibraryLoad load = libraries.LoadCardReader(kDoubles + "/no-such-folder");
    EXPECT_FALSE(load.loaded);
    EXPECT_FALSE(load.complete);
    EXPECT_NE(load.error.find("DC_Reader.so"), std::string::npos) << load.error;
    EXPECT_EQ(libraries.ReadSIEF05(), nullptr);
    EXPECT_EQ(libraries.ChangePin(), nullptr);
}

// An amd64 library on an arm64 machine, or the other way round: the reason
// says so instead of the loader's words.
TEST(DeviceLibraries, ALibraryOfAnotherArchitectureSaysSo) {
    torvane_test::TempDir programDir;
    std::string foreign;
    const std::string path =
        programDir.Write("DC_Reader.so", torvane_test::ForeignElfHeader(&foreign));
    handlers::LoadedLibrary library;
    handlers::LibraryLoad load = library.Load(handlers::kCardReaderLibrary, programDir.path());
    EXPECT_FALSE(load.loaded);
    EXPECT_TRUE(load.wrongArchitecture);
    EXPECT_EQ(load.error.find(path + ": wrong architecture: built for " + foreign), 0u)
        << load.error;
}

TEST(DeviceLibraries, AnotherFaultIsNoWrongArchitecture) {
    torvane_test::TempDir programDir;
    programDir.Write("DC_Reader.so", "not a library");
    handlers::LoadedLibrary library;
    handlers::LibraryLoad load = library.Load(handlers::kCardReaderLibrary, programDir.path());
    EXPECT_FALSE(load.loaded);
    EXPECT_FALSE(load.wrongArchitecture);
    EXPECT_EQ(load.error.find("wrong architecture"), std::string::npos) << load.error;
}

}  // namespace
