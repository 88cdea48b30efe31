// The model as an installed asset: a hub repository found in the hub's
// standard cache layout, or a folder the user names; downloaded, checked and
// installed atomically when missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tavrin::platform::whisper {

// The files a Whisper model folder must hold for the engine to load it.
// generation_config.json and added_tokens.json are optional on the hub.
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

// The default hub model.
extern const char* const kDefaultModel;

std::optional<ModelSource> parseModelSource(const std::string& text);

// The environment the hub client honours, read once.
struct HubEnvironment {
  std::string cacheDir;  // HF_HUB_CACHE, else $HF_HOME/hub, else ~/.cache/huggingface/hub
  std::string endpoint;  // HF_ENDPOINT, else https://huggingface.co
  bool offline = false;  // HF_HUB_OFFLINE set to 1, true, yes or on
};
HubEnvironment hubEnvironment();

// The snapshot folder of `source` in the cache when every required file is
// there (refs/<revision> names a snapshot that holds them); a folder source
// is returned as it is when it holds them.
std::optional<std::string> installedModelFolder(const ModelSource& source,
                                                const HubEnvironment& env);

// Downloads what is missing into the cache: each file into a temporary name
// under blobs/, checked against the hub's sha256 (LFS files) or recorded
// etag, renamed into place, then linked from the snapshot; refs/<revision>
// written last. Two processes installing at once cannot corrupt it. Returns
// the snapshot folder, or a description of what failed that starts with
// what kind of failure it is ("offline: ", "network: ", "checksum: ",
// "disk: ", "model: ").
struct InstallResult {
  std::string folder;
  std::string error;  // empty on success
};
InstallResult installModel(const ModelSource& source, const HubEnvironment& env);

}  // namespace tavrin::platform::whisper
