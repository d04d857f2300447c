// A volume held in memory: drives with trees, current directories and a default drive.
// It records every call made to it and can be told to fail, so that tests can check what
// the lister asks of the platform and how it copes when the platform says no.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/volume.h"

// Cuts a path into components at '\' and '/', a double-byte character staying whole.
std::vector<std::string> path_components(const char* path);

class ModelVolume : public Volume {
  public:
    ModelVolume();
    ~ModelVolume() override;

    // Adds drive letter (A-Z) with the current directory given without drive and leading
    // backslash ("" for the root). The first drive added becomes the default.
    void add_drive(char letter, const char* current_dir = "");
    void set_default_drive(char letter);
    // Adds an entry by full path ("C:\WORK\A.TXT"); missing directories above it are made as
    // plain directories. Names are kept as written, and one that differs from another only in
    // the case of a-z is an entry of its own; a lookup takes the exact spelling first, else the
    // first entry added that equals it ignoring case.
    void add_file(const char* path, std::int64_t size, ULONG attributes = FILE_NORMAL);
    void add_directory(const char* path, ULONG attributes = FILE_DIRECTORY);

    // A search whose spec is exactly this text can't start.
    void fail_search(const char* spec);
    // A search whose spec is exactly this text fails after yielding this many matches.
    void fail_search_after(const char* spec, int matches);
    // A search with the mask FILE_ALL_ATTRIBUTES (a status read) of exactly this path fails.
    void fail_status(const char* path);

    // Every call so far, one line each, as "DosFindFirst C:\WORK\SUB 0x10".
    const std::vector<std::string>& calls() const { return call_log; }
    void clear_calls() { call_log.clear(); }
    // Number of searches open now.
    int open_searches() const;
    // Number of the default drive (1 = A).
    ULONG default_drive() const { return default_disk; }

    void query_current_disk(ULONG* drive, ULONG* drive_map) override;
    APIRET set_default_disk(ULONG drive) override;
    APIRET query_current_dir(ULONG drive, char* buffer, ULONG* length) override;
    using Volume::find_first;
    // Holds code-page-932 names only, so it splits every spec where a scan does.
    APIRET find_first(const char* spec, std::size_t directory_length, ULONG mask,
                      FILEFINDBUF3* match, HDIR* handle) override;
    APIRET find_next(HDIR handle, FILEFINDBUF3* match) override;
    APIRET find_close(HDIR handle) override;

    struct Node;
    struct Search;

  private:
    Node* drive_root(ULONG drive) const;
    Node* make_path(const char* path, ULONG attributes, std::int64_t size, bool is_file);
    APIRET take_next(Search& search, FILEFINDBUF3* match);

    std::unique_ptr<Node> drives[26];
    std::string current_dirs[26];
    ULONG default_disk = 0;
    HDIR next_handle = 1;
    std::vector<std::string> call_log;
    std::vector<std::unique_ptr<Search>> searches;
    struct Fault {
        std::string spec;
        int after;
    };
    std::vector<Fault> search_faults;
    std::vector<std::string> status_faults;
};
