// The Lua functions of kelvane_image, defined across this folder's files and
// registered together in kelvane_image.cpp, whose head lists what each does.
#pragma once

extern "C" {
#include <lauxlib.h>
#include <lua.h>
}

#include <cstddef>

#include "common/image_object.h"

namespace kv::host::image {

// Userdata types of work on a thread of its own: a save (saving:wait), a
// frame read or written through a descriptor (transfer:wait) and a photo
// decoded ahead (pending:get).
inline constexpr const char* kSavingType = "kelvane_image.Saving";
inline constexpr const char* kTransferType = "kelvane_image.Transfer";
inline constexpr const char* kPendingType = "kelvane_image.Pending";

inline size_t ImageBytes(const ImageObject* image) {
    return size_t(image->block.width) * size_t(image->block.height) * 4;
}

// pixels.cpp: making images, their size and pixels, the filters, freeing.
int New(lua_State* L);
int FromBytes(lua_State* L);
int Width(lua_State* L);
int Height(lua_State* L);
int Size(lua_State* L);
int Pointer(lua_State* L);
int Copy(lua_State* L);
int Blur(lua_State* L);
int Maximum(lua_State* L);
int Bytes(lua_State* L);
int Get(lua_State* L);
int Set(lua_State* L);
int Free(lua_State* L);
int Collect(lua_State* L);
int ToString(lua_State* L);

// loading.cpp: pictures from files and strings, and decoded ahead.
int Load(lua_State* L);
int Decode(lua_State* L);
int LoadAhead(lua_State* L);
int PendingGet(lua_State* L);
int PendingCollect(lua_State* L);
int AvailableMemory(lua_State* L);

// saving.cpp: pictures into files, at once or on a thread.
int Save(lua_State* L);
int SavePng(lua_State* L);
int StartSave(lua_State* L);
int WaitSaving(lua_State* L);
int CollectSaving(lua_State* L);
int OutputFormat(lua_State* L);

// kelvane_image.cpp: the signals that end a run.
void InstallImageInterrupts();
int Interrupted(lua_State* L);

// frame_streams.cpp: raw frames through file descriptors, copies of frames.
int ReadDescriptor(lua_State* L);
int WriteDescriptor(lua_State* L);
int StartRead(lua_State* L);
int StartWrite(lua_State* L);
int WaitTransfer(lua_State* L);
int CollectTransfer(lua_State* L);
int CopyFrom(lua_State* L);

// explorer_pixels.cpp: strings of pixels for the explorer page.
int RgbaBytes(lua_State* L);
int EncodePng(lua_State* L);

// tool_helpers.cpp: files and folders, the terminal, threads, the clock.
int IsDirectory(lua_State* L);
int Exists(lua_State* L);
int MakeDirectory(lua_State* L);
int StderrIsTerminal(lua_State* L);
int Threads(lua_State* L);
int Clock(lua_State* L);

}  // namespace kv::host::image
