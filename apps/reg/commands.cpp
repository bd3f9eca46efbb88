// vornik-reg: option parsing (CLI11, Windows-style /options accepted) and the commands.
#include "apps/reg/commands.h"

#include <CLI/CLI.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "apps/reg/hive_edit.h"
#include "apps/reg/reg_file.h"
#include "os/codepage.h"
#include "os/registry.h"
#include "os/text_escape.h"
#include "project_version.h"

namespace reg {

namespace {

std::string Utf8(const std::wstring& s) { return os::WideToMultiByte(CP_UTF8, s); }
std::wstring Wide(const std::string& s) { return os::MultiByteToWide(CP_UTF8, s); }

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

constexpr const char* kNotFound = "The system was unable to find the specified registry key or value.";

std::string ValueLine(const Value& v) {
  return "    " + (v.name.empty() ? std::string("(Default)") : Utf8(v.name)) + "    " +
         Utf8(TypeName(v.type)) + "    " + Utf8(DataToText(v)) + "\n";
}

// The listing of a key (and with recurse of every key below it); a failure leaves the
// listing so far in out and gives the status.
LSTATUS PrintKey(HKEY key, const std::vector<std::wstring>& path, bool recurse, std::ostream& out) {
  std::vector<Value> values;
  std::vector<std::wstring> subKeys;
  LSTATUS rc = HiveEditor::Values(key, &values);
  if (rc == ERROR_SUCCESS) rc = HiveEditor::SubKeys(key, &subKeys);
  if (rc != ERROR_SUCCESS) return rc;
  out << Utf8(RootedKeyName(path)) << "\n";
  for (const Value& v : values) out << ValueLine(v);
  out << "\n";
  for (const std::wstring& name : subKeys) {
    std::vector<std::wstring> child = path;
    child.push_back(name);
    if (!recurse) {
      out << Utf8(RootedKeyName(child)) << "\n";
      continue;
    }
    os::ScopedKey sub;
    rc = HiveEditor::OpenSubKey(key, name, &sub);
    if (rc == ERROR_SUCCESS) rc = PrintKey(sub.get(), child, true, out);
    if (rc != ERROR_SUCCESS) return rc;
  }
  return ERROR_SUCCESS;
}

// reg.exe's switches (/v, /ve, /va, /t, /d, /f, /s, /y, any case) become the options below;
// every other argument stays as it is, so that an absolute path such as /etc/x.reg is
// never taken for a switch.
std::vector<std::string> Switches(int argc, const char* const* argv) {
  static const char* const kShort[] = {"v", "t", "d", "f", "s", "y"};
  static const char* const kLong[] = {"ve", "va"};
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) {
    std::string a = argv[i];
    if (i > 0 && a.size() >= 2 && a[0] == '/') {
      std::string lower = a.substr(1);
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      for (const char* s : kShort) {
        if (lower == s) a = std::string("-") + s;
      }
      for (const char* l : kLong) {
        if (lower == l) a = std::string("--") + l;
      }
    }
    args.push_back(a);
  }
  return args;
}

}  // namespace

int Run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  CLI::App app{"vornik-reg: the administrator's tool for the registry hives of vornik", "vornik-reg"};
  app.set_version_flag("--version", "vornik-reg " VORNIK_PROJECT_VERSION);
  // CLI11's message names the arguments it refused: on one line, every byte visible.
  app.failure_message([](const CLI::App* a, const CLI::Error& e) {
    const std::string what = e.what();
    return os::EscapeText(what) + CLI::FailureMessage::simple(a, e).substr(what.size());
  });
  app.require_subcommand(1);
  std::string hiveFile;
  app.add_option("--hive", hiveFile, "an application hive file instead of HKEY_LOCAL_MACHINE");

  std::string key, valueName, typeName = "REG_SZ", data, file;
  bool defaultValue = false, allValues = false, force = false, recurse = false, overwrite = false;
  bool haveData = false;

  CLI::App* query = app.add_subcommand("query", "show a key's values and subkeys");
  query->add_option("key", key, "HKLM\\path")->required();
  query->add_option("-v", valueName, "one value");
  query->add_flag("--ve", defaultValue, "the default value");
  query->add_flag("-s", recurse, "all subkeys too");

  CLI::App* add = app.add_subcommand("add", "add a key or a value");
  add->add_option("key", key, "HKLM\\path")->required();
  add->add_option("-v", valueName, "value name");
  add->add_flag("--ve", defaultValue, "the default value");
  add->add_option("-t", typeName, "REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_BINARY, REG_DWORD, REG_QWORD, REG_NONE");
  add->add_option("-d", data, "the data")->each([&](const std::string&) { haveData = true; });
  add->add_flag("-f", force, "overwrite an existing value");

  CLI::App* del = app.add_subcommand("delete", "delete a key or a value");
  del->add_option("key", key, "HKLM\\path")->required();
  del->add_option("-v", valueName, "value name");
  del->add_flag("--ve", defaultValue, "the default value");
  del->add_flag("--va", allValues, "all values of the key");
  del->add_flag("-f", force, "delete without asking (required)");

  CLI::App* import = app.add_subcommand("import", "apply a .reg file as one transaction");
  import->add_option("file", file, "FILE.reg")->required();

  CLI::App* exp = app.add_subcommand("export", "write a key and its subkeys to a .reg file");
  exp->add_option("key", key, "HKLM\\path")->required();
  exp->add_option("file", file, "FILE.reg")->required();
  exp->add_flag("-y", overwrite, "overwrite an existing file");

  try {
    std::vector<std::string> args = Switches(argc, argv);
    args.erase(args.begin());
    std::reverse(args.begin(), args.end());
    app.parse(args);
  } catch (const CLI::ParseError& e) {
    return app.exit(e, out, err);
  }

  std::string error;
  auto fail = [&](const std::string& why) {
    err << "ERROR: " << os::EscapeText(why) << "\n";  // arguments echoed on one line
    return 1;
  };
  std::vector<std::wstring> path;
  if (!import->parsed() && !SplitRootedKey(Wide(key), &path, &error)) return fail(error);
  const bool namedValue = !valueName.empty() || defaultValue;
  const std::wstring name = defaultValue ? L"" : Wide(valueName);
  if (!CheckName(name, &error)) return fail("/v " + error);

  // A key that cannot be found, or the registry's reason.
  auto failKey = [&](LSTATUS rc) {
    return fail(rc == ERROR_FILE_NOT_FOUND ? kNotFound
                                           : Utf8(RootedKeyName(path)) + ": " + os::RegistryErrorText(rc));
  };

  HiveEditor hive;
  const bool writes = add->parsed() || import->parsed();
  if (!hive.Open(hiveFile, writes, &error)) return fail(error);

  if (query->parsed()) {
    os::ScopedKey k;
    LSTATUS rc = hive.OpenKey(path, &k);
    if (rc != ERROR_SUCCESS) return failKey(rc);
    if (namedValue) {
      // Shown under the name as the hive spells it.
      std::vector<Value> values;
      rc = HiveEditor::Values(k.get(), &values);
      if (rc != ERROR_SUCCESS) return failKey(rc);
      for (const Value& v : values) {
        if (!os::SameRegistryName(v.name, name)) continue;
        out << Utf8(RootedKeyName(path)) << "\n" << ValueLine(v) << "\n";
        return 0;
      }
      return fail(kNotFound);
    }
    rc = PrintKey(k.get(), path, recurse, out);
    return rc == ERROR_SUCCESS ? 0 : failKey(rc);
  }

  if (add->parsed()) {
    Value v;
    v.name = name;
    const long type = TypeFromName(Wide(typeName));
    if (type < 0) return fail("unknown type " + typeName);
    v.type = static_cast<DWORD>(type);
    if (!DataFromText(v.type, Wide(haveData ? data : std::string()), &v.data, &error)) return fail(error);
    if (!hive.Begin(&error)) return fail(error);
    os::ScopedKey k;
    LSTATUS rc = hive.CreateKey(path, &k);
    if (rc != ERROR_SUCCESS) return fail("cannot create the key: " + os::RegistryErrorText(rc));
    if (namedValue || haveData) {
      Value existing;
      if (!force && HiveEditor::GetValue(k.get(), v.name, &existing) == ERROR_SUCCESS) {
        return fail("the value exists; /f overwrites it");
      }
      rc = HiveEditor::SetValue(k.get(), v);
      if (rc != ERROR_SUCCESS) return fail("cannot set the value: " + os::RegistryErrorText(rc));
    }
    if (!hive.Commit(&error)) return fail(error);
    out << "The operation completed successfully.\n";
    return 0;
  }

  if (del->parsed()) {
    if (!force) return fail("delete asks for /f (nothing is asked interactively)");
    if (!hive.Begin(&error)) return fail(error);
    os::ScopedKey k;
    LSTATUS rc = hive.OpenKey(path, &k);
    if (rc == ERROR_SUCCESS && namedValue) {
      rc = HiveEditor::DeleteValue(k.get(), name);
    } else if (rc == ERROR_SUCCESS && allValues) {
      std::vector<Value> values;
      rc = HiveEditor::Values(k.get(), &values);
      for (size_t i = 0; rc == ERROR_SUCCESS && i < values.size(); ++i) {
        rc = HiveEditor::DeleteValue(k.get(), values[i].name);
      }
    } else if (rc == ERROR_SUCCESS) {
      if (path.empty()) return fail("HKEY_LOCAL_MACHINE itself cannot be deleted");
      k.reset();
      rc = hive.DeleteTree(path);
    }
    if (rc != ERROR_SUCCESS) return failKey(rc);
    if (!hive.Commit(&error)) return fail(error);
    out << "The operation completed successfully.\n";
    return 0;
  }

  if (import->parsed()) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return fail("cannot read " + file);
    const std::vector<BYTE> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<RegOp> ops;
    if (!ParseRegFile(bytes, &ops, &error)) return fail(file + ": " + error);
    if (!hive.Begin(&error)) return fail(error);
    for (const RegOp& op : ops) {
      LSTATUS rc = ERROR_SUCCESS;
      if (op.kind == RegOp::kDeleteKey) {
        rc = hive.DeleteTree(op.key);
        if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;  // nothing there to delete
      } else {
        os::ScopedKey k;
        rc = hive.CreateKey(op.key, &k);
        if (rc == ERROR_SUCCESS && op.kind == RegOp::kSetValue) rc = HiveEditor::SetValue(k.get(), op.value);
        if (rc == ERROR_SUCCESS && op.kind == RegOp::kDeleteValue) {
          rc = HiveEditor::DeleteValue(k.get(), op.value.name);
          if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        }
      }
      if (rc != ERROR_SUCCESS) {
        return fail(file + ": line " + std::to_string(op.line) + ": " + os::RegistryErrorText(rc) +
                    "; nothing was changed");
      }
    }
    if (!hive.Commit(&error)) return fail(error + "; nothing was changed");
    out << "The operation completed successfully.\n";
    return 0;
  }

  // export
  os::ScopedKey k;
  LSTATUS rc = hive.OpenKey(path, &k);
  if (rc != ERROR_SUCCESS) return failKey(rc);
  if (Exists(file) && !overwrite) return fail(file + " exists; /y overwrites it");
  std::vector<BYTE> text;
  rc = ExportRegFile(k.get(), path, &text);
  if (rc != ERROR_SUCCESS) return failKey(rc);
  std::ofstream o(file, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(text.data()), static_cast<std::streamsize>(text.size()));
  if (!o) return fail("cannot write " + file);
  out << "The operation completed successfully.\n";
  return 0;
}

}  // namespace reg
