// The vornik module: its version, as the Windows version resource carries it too.
namespace vornik {
extern const char kModuleVersion[];
const char kModuleVersion[] = "1.1.0.11";
}  // namespace vornik
