#pragma once

// Paths of the module that holds this copy of the SDK and of the executable, names of modules by address,
// and version queries.

#include <cstdint>
#include <string>

struct OSVERSIONINFOEXA;

namespace vesksdk {

// Absolute paths, resolved when the module was loaded: a later chdir changes nothing. Empty when unknown.
std::string* GetModulePath(std::string* out);
std::string* GetModuleFolder(std::string* out);  // without the final separator
std::string* GetModuleName(std::string* out);
std::string* GetExecutablePath(std::string* out);
std::string* GetExecutableFolder(std::string* out);
std::string* GetExecutableName(std::string* out);

// The file name of the module holding address; with bWithOffset "name:0x<base, 16 digits>[<offset, hex>]".
// Empty for null or an address outside every module.
std::string* GetModuleNameOfAddress(std::string* out, const void* address, bool bWithOffset);
// Entry index of object's table of virtual functions; null when the object or the entry is not readable.
const void* GetVirtualFunctionAddress(const void* object, int32_t index) noexcept;

// An ELF file has no version resource: always false, and the text is empty.
bool GetFileVersion(const char* path, uint16_t* major, uint16_t* minor, uint16_t* build, uint16_t* revision);
std::string* GetFileVersionText(std::string* out, const char* path, bool bFull);
bool GetOsVersion(OSVERSIONINFOEXA* info);

}  // namespace vesksdk
