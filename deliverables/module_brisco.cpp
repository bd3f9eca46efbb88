// The brisco module: its version, as the Windows version resource carries it too.
namespace brisco {
extern const char kModuleVersion[];
const char kModuleVersion[] = "1.0.0.0";
}  // namespace brisco
