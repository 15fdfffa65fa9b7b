// Frames with surrogate escapes, and the text member `s` must read as: the host's check and the desktop
// program's reader are both held to this one table.
#pragma once

#include <string>
#include <vector>

namespace quorval::lone_surrogate_cases {

struct Case {
  std::string body;
  std::string s;
};

inline const std::string kReplacement = "\xef\xbf\xbd";
inline const std::string kGrin = "\xf0\x9f\x98\x80";

inline std::vector<Case> cases() {
  return {
      {R"({"s":"\ud83d"})", kReplacement},
      {R"({"s":"\ude00"})", kReplacement},
      {R"({"s":"title \ud83d"})", "title " + kReplacement},
      {R"({"s":"\ud83dx"})", kReplacement + "x"},
      {R"({"s":"\ud83d\n"})", kReplacement + "\n"},
      {R"({"s":"\ud83d\ud83d\ude00"})", kReplacement + kGrin},
      {R"({"s":"\udc00\ud800"})", kReplacement + kReplacement},
      {R"({"s":"\ud83d\ude00"})", kGrin},
      {R"({"s":"\uDBFF\uDFFF"})", "\xf4\x8f\xbf\xbf"},
      {R"({"s":"\\ud83d"})", "\\ud83d"},
      {R"({"s":"\\\ud83d"})", "\\" + kReplacement},
  };
}

}  // namespace quorval::lone_surrogate_cases
