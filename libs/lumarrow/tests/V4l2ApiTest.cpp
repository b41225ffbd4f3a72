// The C interface with real cameras on the fake kernel: real cameras come
// first and hide the virtual ones, GetCamIndex finds them by their USB ids,
// a camera plugged in later is added at the end (found through udev's
// message), one unplugged keeps its index, and a capture while it is away
// gives an empty text.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "FakeKernel.h"
#include "TestSupport.h"
#include "system/DeviceCalls.h"
#include "torvane/devices/Lumarrow.h"

namespace {

using testing::HasSubstr;

torvane_test::TempDir* folder = nullptr;
fake_v4l2::FakeKernel* kernel = nullptr;

cv::Mat StillOf(int index) {
    const std::string text = KqGetImageBase64(index);
    return lumarrow_test::DecodeImage(lumarrow_test::DecodeBase64(text));
}

TEST(V4l2Api, RealCamerasComeFirstAndKeepTheirIndexes) {
    kernel->Plug(fake_v4l2::UvcDocumentCamera());
    KqInit();
    ASSERT_EQ(KqGetCameraCount(), 1);  // virtual=auto: no virtual camera beside a real one
    EXPECT_STREQ(KqGetCameraName(0), "Fake UVC Document Camera");
    EXPECT_EQ(KqGetCamIndex("1209", "DC01"), 0);
    EXPECT_EQ(KqGetCamIndex("0C45", "6366"), -1);

    // udev runs: the count looks at the nodes only after udev said one came.
    kernel->ClearCalls();
    ASSERT_EQ(KqGetCameraCount(), 1);
    EXPECT_THAT(kernel->Calls(), testing::Not(testing::Contains(testing::StartsWith("open"))));
    kernel->Plug(fake_v4l2::YuyvWebcam());
    EXPECT_EQ(KqGetCamIndex("1209", "c0de"), -1);  // not listed before the count is asked
    ASSERT_EQ(KqGetCameraCount(), 2);
    EXPECT_STREQ(KqGetCameraName(1), "Fake YUYV Webcam");
    EXPECT_EQ(KqGetCamIndex("1209", "c0de"), 1);

    // A still at full size through the C interface.
    const cv::Mat still = StillOf(0);
    EXPECT_EQ(still.cols, 3264);
    EXPECT_EQ(still.rows, 2448);
    // Zoom moves the camera's own zoom (100..500): a step of eight.
    KqZoomIn(0);
    const cv::Mat zoomed = StillOf(0);
    EXPECT_EQ(kernel->ControlValue(0, V4L2_CID_ZOOM_ABSOLUTE), 150);
    // Not zoomed a second time in software: the camera's picture as it came.
    ASSERT_EQ(zoomed.size(), still.size());
    EXPECT_EQ(cv::norm(zoomed, still, cv::NORM_INF), 0);
    KqZoomOut(0);
    StillOf(0);
    EXPECT_EQ(kernel->ControlValue(0, V4L2_CID_ZOOM_ABSOLUTE), 100);

    // Unplugged: the index stays, captures give an empty text.
    kernel->Unplug(0);
    EXPECT_EQ(KqGetCameraCount(), 2);
    EXPECT_STREQ(KqGetCameraName(0), "Fake UVC Document Camera");
    testing::internal::CaptureStderr();
    EXPECT_STREQ(KqGetImageBase64(0), "");
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("libLumarrow:"));
    const std::string file = folder->Path("absent.jpg");
    KqCapture(0, file.c_str());
    std::ifstream absent(file);
    EXPECT_FALSE(absent.good());

    // Back on another node: same index, and no new entry.
    kernel->Replug(0);
    EXPECT_EQ(KqGetCameraCount(), 2);
    EXPECT_EQ(StillOf(0).cols, 3264);
    EXPECT_EQ(StillOf(1).cols, 1280);  // the webcam's largest YUYV size, encoded
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    torvane_test::TempDir scratch;
    folder = &scratch;
    setenv("LUMARROW_SYSFS", scratch.Path("sys").c_str(), 1);
    setenv("LUMARROW_DEV", scratch.Path("dev").c_str(), 1);
    {
        std::ofstream devices(scratch.Path("devices.ini"));
        devices << "[cameras]\ncount=2\nreal=auto\nvirtual=auto\n";
    }
    setenv("LUMARROW_DEVICES", scratch.Path("devices.ini").c_str(), 1);
    fake_v4l2::FakeKernel fake(scratch.Path("sys"), scratch.Path("dev"));
    fake.UdevRunning(true);
    kernel = &fake;
    lumarrow::UseDeviceCalls(&fake);
    const int result = RUN_ALL_TESTS();
    lumarrow::UseDeviceCalls(nullptr);
    return result;
}
