// Chapter files of one action-camera recording: the naming rules of the
// camera families, the search for the chapters next to a given one, and the
// opening of the usable ones in recording order.
#pragma once

#include <cstddef>
#include <string>

#include "trakkor/GPMF_mp4reader.h"
#include "trakkor/list.h"

// Camera families of chapter names.
enum CameraFamily {
    CAMERA_GH = 0, // GH%02d%04d, chapter field k + 1
    CAMERA_GX = 1, // GX%02d%04d, chapter field k + 1
    CAMERA_GF = 2, // GF%02d%04d, position 0 GPFR%04d
    CAMERA_GB = 3, // GB%02d%04d, position 0 GPBK%04d
    CAMERA_GP = 4, // GP%02d%04d, position 0 GOPR%04d
};

// One usable chapter: its file name and its open sample index.
struct ChapterFile {
    std::string name;
    Mp4SampleIndexPtr index;
};

// The bare chapter name of position `position` of recording `recording`.
std::string make_camera_mp4_name(int position, int recording, int family);
// A node holding the chapter's path (directory + separator + name when a
// directory is given) when that file exists, else none.
ListNode *make_node_if_exists(int recording, ListNode *list, const char *directory, int position, int family);
// The chapter paths of the recording in order (the given path included;
// every node's data is a std::string), and in *position_out the index of the
// given path. With `single`, or for a name no family knows, the path alone.
ListNode *get_related_filenames(const char *path, bool single, size_t *position_out);
// Releases a path list made by get_related_filenames, names included.
void free_path_list(ListNode **paths);

// A node with a ChapterFile for one path; none when the file does not open
// as an index of the telemetry track or its track has no positive duration.
ListNode *open_mp4_with_name(const char *path);
// The chapters that open, in recording order: the one at `position` first,
// then earlier ones until the first failure, then later ones likewise.
// None when the given path itself does not open. Node data: ChapterFile.
ListNode *filter_and_open_mp4s(ListNode *paths, const char *path, size_t position);
// Releases a chapter list, closing the indexes.
void free_chapter_list(ListNode **chapters);
