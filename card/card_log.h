// The card layer's lines of the diagnostic log (WriteLog and WriteLogW of the platform),
// with the printf-style formatting into a fixed buffer that the log's callers use: a line
// that does not fit is cut, and formatting never fails the operation.
#pragma once

namespace vornik {

void CardLog(const char* text);
void CardLogW(const wchar_t* text);
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void CardLogF(const char* format, ...);

}  // namespace vornik
