#pragma once

// The trace of a kept teach recording: the recorded items of its store turned into one document whose
// references between items hold together (every frame in a recorded tab, every event in the tab of
// its frame and naming only recorded variables and snapshots).

#include <map>
#include <string>

#include "chrome_extension/teach_recording.h"
#include "core/json_value.h"

namespace quorval::chrome_extension {

// Each frame's `key` to its `tab`, for the frames where both are texts; a later frame with the same
// key wins.
std::map<std::string, std::string> map_frame_tabs(const core::JsonValue& frames);

// The header's keys (none when it is no object) with "events", "frames", "narration", "snapshots",
// "stats", "tabs" and "variables" set from the recording's store. Items whose references do not hold
// are left out or lose the reference that does not hold; left-out events count as dropped.
core::JsonValue build_recording_result(const TeachRecording& recording, const core::JsonValue& header);

}  // namespace quorval::chrome_extension
