// The model as an installed asset: a hub repository found in the hub's
// standard cache layout, or a folder the user names; downloaded, checked and
// installed atomically when missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::whisper {

// The files a Whisper model folder must hold for the engine to load it.
// optionalModelFiles are fetched when the repository has them.
const std::vector<std::string>& requiredModelFiles();
const std::vector<std::string>& optionalModelFiles();

// What TAVRIN_DICTATE_MODEL names (the default when unset or empty): a
// folder when it starts with "/" or "." , else a hub repository
// "owner/name" with an optional "@revision".
struct ModelSource {
  bool isFolder = false;
  std::string folder;      // when isFolder
  std::string repository;  // "openai/whisper-base.en"
  std::string revision = "main";
};

// The default hub model (TAVRIN_DICTATE_MODEL unset or empty).
extern const char* const kDefaultModel;

// TAVRIN_DICTATE_MODEL as a source (the default when unset or empty); none
// when it is neither a folder nor a valid repository name.
std::optional<ModelSource> modelSourceFromEnvironment();

std::optional<ModelSource> parseModelSource(const std::string& text);

// The environment the hub client honours, read once.
struct HubEnvironment {
  std::string cacheDir;  // HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub
  std::string endpoint;  // HF_ENDPOINT, else https://huggingface.co
  bool offline = false;  // HF_HUB_OFFLINE set to 1, true, yes or on
  // A download fails when it cannot connect within connectSeconds, or when
  // no byte arrives for stallSeconds (HF_HUB_DOWNLOAD_TIMEOUT, else 60).
  long connectSeconds = 30;
  long stallSeconds = 60;
};
HubEnvironment hubEnvironment();

// The snapshot folder of `source` in the cache when every required file is
// there (refs/<revision> names a snapshot that holds them, or the revision
// is a commit whose snapshot holds them); a folder source is returned as it
// is when it holds them. Never touches the network.
std::optional<std::string> installedModelFolder(const ModelSource& source,
                                                const HubEnvironment& env);

// Downloads what is missing into the cache: each file into a temporary name
// under blobs/, checked against the hub's sha256 (LFS files) or recorded
// etag, renamed into place, then linked from the snapshot; refs/<revision>
// written last. Two processes installing at once cannot corrupt it. Returns
// the snapshot folder, or a description of what failed that starts with
// what kind of failure it is ("offline: ", "network: ", "checksum: ",
// "disk: ", "model: "). A model already installed is returned without any
// network access; a folder source is never downloaded.
struct InstallResult {
  std::string folder;
  std::string error;  // empty on success
};
InstallResult installModel(const ModelSource& source, const HubEnvironment& env);

}  // namespace tavrin::platform::whisper
