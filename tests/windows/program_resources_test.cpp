// What Explorer and the taskbar read from quorvel.exe (built beside this
// test program): its version, through the version API, and its icon.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "host/app_identity.h"
#include "platform/os/wide_text.h"

namespace quorvel {
namespace {

// Swaps the file name of the running test for quorvel.exe, so C:\out\tests.exe gives
// C:\out\quorvel.exe. Without a separator, npos + 1 wraps to 0 and the bare file name is left.
std::wstring program_path() {
  wchar_t path[MAX_PATH];
  const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, length);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1) + L"quorvel.exe";
}

// "0.1.2" as the four 16-bit numbers of a VS_FIXEDFILEINFO version.
std::vector<WORD> version_numbers(std::string_view version) {
  std::vector<WORD> numbers;
  std::size_t start = 0;
  // For "0.1.2" the passes start at 0, 2 and 4. The last finds no dot, takes the end as 5 and
  // moves start to 6, past the size, which ends the loop. A part that is not a number makes
  // std::stoi throw.
  while (start <= version.size()) {
    std::size_t end = version.find('.', start);
    if (end == std::string_view::npos) end = version.size();
    numbers.push_back(
        static_cast<WORD>(std::stoi(std::string(version.substr(start, end - start)))));
    start = end + 1;
  }
  // Fills up missing parts with zeros, so "0.1.2" gives 0, 1, 2, 0.
  numbers.resize(4, 0);
  return numbers;
}

TEST(ProgramResources, CarriesTheProgramsVersion) {
  const std::wstring path = program_path();
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), nullptr);
  ASSERT_NE(size, 0u) << from_wide(path) << " has no version";
  std::vector<unsigned char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  // VerQueryValueW hands out pointers into info, here and for the strings below, so info must
  // outlive them and nothing is freed separately.
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  const std::vector<WORD> numbers = version_numbers(kVersion);
  // MAKELONG takes the low word first, so the more significant number goes second. Version 0.1.2
  // gives 0x00000001 here and 0x00020000 in the lower half.
  EXPECT_EQ(fixed->dwFileVersionMS, static_cast<DWORD>(MAKELONG(numbers[1], numbers[0])));
  EXPECT_EQ(fixed->dwFileVersionLS, static_cast<DWORD>(MAKELONG(numbers[3], numbers[2])));
  EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
  EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);

  const std::vector<std::pair<const wchar_t*, std::string>> strings = {
      {L"ProductName", std::string(kProductName)},
      {L"FileDescription", std::string(kProductName)},
      {L"ProductVersion", std::string(kVersion)},
      {L"FileVersion", std::string(kVersion)},
      {L"OriginalFilename", std::string(kProductName) + ".exe"},
  };
  for (const auto& [name, expected] : strings) {
    wchar_t* value = nullptr;
    // The strings are filed under language 0409 (US English) and code page 04B0 (1200, Unicode); a
    // table stored under another pair would not be found.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(
        VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))
        << from_wide(name);
    EXPECT_EQ(from_wide(value), expected) << from_wide(name);
  }
}

// Lets a unique_ptr own the module, so a failed assertion that leaves the test early still unloads
// it.
struct LibraryFreer {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

// The icon group's directory, as it is stored in the program.
#pragma pack(push, 2)
struct IconGroupEntry {
  BYTE width;  // 0 stands for 256
  BYTE height;
  BYTE colors;
  BYTE reserved;
  WORD planes;
  WORD bit_count;
  DWORD bytes;
  // The fields take 14 bytes. Without the 2-byte packing the DWORD would round the struct up to
  // 16, and every entry after the first would be read from the wrong place.
  WORD id;
};
#pragma pack(pop)

TEST(ProgramResources, CarriesTheIconUpTo256Pixels) {
  const std::wstring path = program_path();
  // Loaded as data, the program's code does not run; only its resources are looked up.
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryFreer> module(LoadLibraryExW(
      path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  ASSERT_TRUE(module) << from_wide(path);
  // Explorer shows the first icon group.
  HRSRC group = FindResourceW(module.get(), MAKEINTRESOURCEW(1), RT_GROUP_ICON);
  ASSERT_NE(group, nullptr);
  // The pointer leads into the loaded module, so it needs no release of its own but is valid only
  // while module lives.
  const auto* directory =
      static_cast<const unsigned char*>(LockResource(LoadResource(module.get(), group)));
  ASSERT_NE(directory, nullptr);
  WORD count = 0;
  // The directory opens with three WORDs, and the third, at offset 4, is the number of images.
  std::memcpy(&count, directory + 4, sizeof count);
  ASSERT_GT(count, 0);

  bool has_large = false;
  for (WORD i = 0; i < count; ++i) {
    IconGroupEntry entry;
    // Entries follow the 6-byte header, at offsets 6, 20, 34 and so on. Copying avoids reading a
    // struct through a pointer that may not be aligned for it.
    std::memcpy(&entry, directory + 6 + i * sizeof entry, sizeof entry);
    // The group only describes its images; each one is a separate RT_ICON resource found by the
    // entry's id.
    HRSRC image = FindResourceW(module.get(), MAKEINTRESOURCEW(entry.id), RT_ICON);
    ASSERT_NE(image, nullptr) << entry.id;
    EXPECT_EQ(SizeofResource(module.get(), image), entry.bytes) << entry.id;
    // Every image is a PNG, as cmake/pack_icons.py packs them.
    const auto* bytes =
        static_cast<const unsigned char*>(LockResource(LoadResource(module.get(), image)));
    ASSERT_NE(bytes, nullptr);
    EXPECT_EQ(std::memcmp(bytes, "\x89PNG", 4), 0) << entry.id;
    // A BYTE cannot hold 256, so both sides must be 0 for the large image.
    if (entry.width == 0 && entry.height == 0) has_large = true;
  }
  EXPECT_TRUE(has_large) << "no 256-pixel image for Explorer's large icons";
}

}  // namespace
}  // namespace quorvel
