// A sensor's dynamic values and what one command run does to them, without the framework:
// the update after a run, the judgement of the exit code and the command's environment.
#ifndef VN_GAUGE_VALUES_H
#define VN_GAUGE_VALUES_H

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vn/gauge_output.h"

namespace gauge {

constexpr std::string_view kSavedPrefix = "SENSOR_SavedData=";

struct SensorValues {
  uint32_t exitValue = 0;
  int32_t int32 = 0;
  uint32_t uint32 = 0;
  int64_t int64 = 0;
  uint64_t uint64 = 0;
  float float32 = 0;
  double float64 = 0;
  std::optional<std::string> string;  // absent: reported as an empty text
  std::string savedEntry;             // kSavedPrefix + value, or empty when none is held

  std::string_view saved() const {
    return savedEntry.empty() ? std::string_view{} : std::string_view(savedEntry).substr(kSavedPrefix.size());
  }
};

struct UpdateResult {
  uint32_t changed = 0;       // bit (1 << id) per dynamic id whose value changed
  bool savedChanged = false;  // the held saved data was replaced
};

// Applies the parsed output (`out` is the captured standard output, or nullopt when the run
// wrote none) and the exit code.
UpdateResult update_values(SensorValues& v, std::optional<std::string_view> out, int exitCode);

// ErrorExitValue 1: any non-zero code fails; 2: the code zero fails; 0: nothing fails.
bool failed_run(uint32_t errorExitValue, int exitCode);

// The environment a run is given: PATH and the sensor's entries (the runner adds HOME, USER,
// LOGNAME and SHELL of the user and nothing else).
std::vector<std::string> sensor_environment(uint32_t refreshInterval, int monitorStatus,
                                            const std::string& savedEntry);

// A command line of plain words (letters, digits and _ . / , : + @ % -, between blanks) whose
// first word is an absolute path: the shell would only split it and run it, so it is run
// without one. Its words, or false for any other line.
bool plain_command(std::string_view line, std::vector<std::string>& words);

}  // namespace gauge

#endif
