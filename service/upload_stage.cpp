/*
 * Looks up an upload stage's two fixed texts, the stable name for machines and the sentence for
 * people, in one table indexed by the stage's enum value.
 */
#include "service/upload_stage.h"

#include <array>

namespace velk {

namespace {

struct StageNames {
    std::string_view name;
    const char* text;
};

// In the enum's order.
constexpr std::array<StageNames, 5> STAGE_NAMES{{
    {"bootloader", "Activate Bootloader..."},
    {"erase", "Erase memory..."},
    {"write", "Write firmware..."},
    {"verify", "Check firmware..."},
    {"app", "Start application..."},
}};

// at() throws std::out_of_range for a value outside the table.
const StageNames& names_of(UploadStage stage) {
    return STAGE_NAMES.at(static_cast<std::size_t>(stage));
}

}  // namespace

std::string_view upload_stage_name(UploadStage stage) {
    return names_of(stage).name;
}

QString upload_stage_text(UploadStage stage) {
    return QString::fromLatin1(names_of(stage).text);
}

}  // namespace velk
