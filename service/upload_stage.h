// Where an upload is, as a value. Each stage's stable name (JSON, Python,
// the record) and the text a person reads are defined here, once; progress
// travels as an UploadProgress and is never read back from its text.
#pragma once

#include <QMetaType>
#include <QString>

#include <cstddef>
#include <string_view>

namespace velk {

enum class UploadStage {
    Bootloader,  // the device is brought into its bootloader
    Erase,
    Write,
    Verify,  // the device's digest is asked and compared
    App,     // back to the application (or kept in the bootloader); 100% once it is there
};

// "bootloader", "erase", "write", "verify", "app".
std::string_view upload_stage_name(UploadStage stage);
// "Activate Bootloader...", "Erase memory...", "Write firmware...",
// "Check firmware...", "Start application...".
QString upload_stage_text(UploadStage stage);

struct UploadProgress {
    UploadStage stage = UploadStage::Bootloader;
    int percent = 0;  // of the stage
    // Of the image: bytes the device has taken so far (the write's address),
    // and the whole; 0 of 0 until the file is read.
    std::size_t bytes_written = 0;
    std::size_t image_bytes = 0;
};

}  // namespace velk

Q_DECLARE_METATYPE(velk::UploadProgress)
