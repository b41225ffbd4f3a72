// The command registry (Commands.def): the message numbers.
#include <gtest/gtest.h>

#include "commands/Commands.h"

// The numbers pages and tools see in logs and traces, written out here rather
// than read from the registry, so that a renumbered row is caught.
TEST(Messages, KeepTheirNumbers) {
    const struct {
        UINT message;
        UINT number;
    } numbers[] = {
        {WM_CMD_INIT_CAM_LIB, 2025},    {WM_CMD_START_PREVIEW, 2026},
        {WM_CMD_STOP_PREVIEW, 2027},    {WM_CMD_SET_AUTO_CROP, 2028},
        {WM_CMD_DO_CAPTURE, 2029},      {WM_CMD_READ_ID_CARD, 2030},
        {WM_CMD_SET_JPG_QUALITY, 2031}, {WM_CMD_CAP2_HTTP_SERVER, 2032},
        {WM_CMD_COMPARE_FACE, 2033},    {WM_CMD_READ_BARCODE, 2034},
        {WM_CMD_IMAGE2_BASE64, 2035},   {WM_CMD_GET_CAM_INDEX_BY_PID, 2036},
        {WM_CMD_IREADSIEF05, 2037},     {WM_CMD_IREADSIEF06, 2038},
        {WM_CMD_IVERIFYPIN, 2039},      {WM_CMD_ICHANGEPIN, 2040},
        {WM_CMD_VIDEO_ROTATE, 2041},    {WM_CMD_VIDEO_ZOOM, 2042},
        {WM_CMD_SET_DPI, 2043},         {WM_CMD_VIDEO_COLOR, 2044},
        {WM_CMD_CAP2_BASE64, 2047},     {WM_CMD_CLEAN_BORDER, 2048},
        {WM_CMD_CREATE_PDF, 2049},
    };
    for (const auto& n : numbers) EXPECT_EQ(n.message, n.number);
}
