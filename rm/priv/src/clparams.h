// The argument text of a root command: screened, then split into arguments. Nothing of it
// ever reaches a shell; the screening still refuses what a shell would act on, so a text
// that is refused here is refused whatever runs it.
#ifndef VN_PRIVRM_CLPARAMS_H
#define VN_PRIVRM_CLPARAMS_H

#include <string>
#include <string_view>
#include <vector>

namespace privrm {

// Whether `text` holds a refused byte; *pos gets the offset of the first. Refused:
// & ; ` ' \ | * ? ~ < > ^ ( ) [ ] { } $ " and every control byte (0x00-0x1f, 0x7f), line
// ends and tabs included.
bool hasRefusedChar(std::string_view text, size_t* pos = nullptr);

// Arguments separated by one or more spaces; none for an empty text.
std::vector<std::string> splitArgs(std::string_view text);

// The command line shown in the history: the path, and the text after one space when the
// text is not empty.
std::string commandLine(const char* commandPath, const char* clParams);

}  // namespace privrm

#endif
