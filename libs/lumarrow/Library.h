// The library's one set of cameras, made from devices.ini on first use.
//
// It is never destroyed: the program does not close its cameras before it
// exits, and a camera thread must not meet destroyed objects. Instead the
// live streams are stopped and joined by an exit handler.
#pragma once

#include <memory>
#include <vector>

#include "Camera.h"
#include "Config.h"
#include "Pdf.h"
#include "idcard/IdCardReader.h"

namespace lumarrow {

struct Library {
    DevicesConfig devices;
    // Real cameras first, then the virtual ones; an index keeps its camera
    // for as long as the library runs.
    std::vector<std::unique_ptr<Camera>> cameras;
    std::unique_ptr<IdCardReader> cardReader;
    PdfPool pdfPool;
};

// Reads devices.ini and opens the trace on the first call.
Library& TheLibrary();

// Looks for real cameras that appeared since the last look and adds them at
// the end of the list. \context GUI thread.
void AddNewRealCameras();

// The camera of `index`, or null when there is none.
Camera* FindCamera(int index);

// Makes sure every live stream is stopped before the process's static
// objects are destroyed. \context GUI thread.
void StopStreamsAtExit();

}  // namespace lumarrow
