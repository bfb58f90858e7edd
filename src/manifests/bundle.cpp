/*
 * Finds compiled-in files by name, collects their text, decodes it into JSON objects and writes
 * such objects back as YAML. The read functions build on one another: names first, then the text
 * for each name, then parsing, with the first failure ending the chain. Both maps are keyed by
 * file name, so a set is walked in ascending order whatever order the files were embedded in. Key
 * ordering is a separate step for callers that edit objects.
 */
#include "manifests/bundle.h"

#include <algorithm>
#include <utility>

#include "base/files.h"
#include "base/yaml.h"
#include "manifests/embedded.h"

namespace quillfen::manifests {

base::Result<std::vector<std::string>> getManifestFiles() {
  std::vector<std::string> names;
  for (const auto& f : embeddedFiles()) {
    std::string_view n = f.name;
    // The bundle is flat; anything with a slash would be a directory entry.
    if (n.find('/') != std::string_view::npos) continue;
    if (n.ends_with(".yaml") || n.ends_with(".yml")) names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Result<std::string> readManifest(const std::string& name) {
  for (const auto& f : embeddedFiles()) {
    if (f.name == name) return std::string(f.content);
  }
  return base::fail(base::Error("open " + name + ": file does not exist", base::FileNotFound{}),
                    "failed to read manifest " + name);
}

base::Result<ManifestTexts> readAllManifests() {
  auto names = getManifestFiles();
  if (!names) return base::fail(names.error());
  ManifestTexts set;
  for (const auto& n : *names) {
    auto content = readManifest(n);
    if (!content) return base::fail(content.error());
    set[n] = *content;
  }
  return set;
}

base::Result<ManifestSet> readBundledManifests() {
  auto texts = readAllManifests();
  if (!texts) return base::fail(texts.error());
  return parseManifests(*texts);
}

base::Result<ManifestObjects> parseManifest(std::string_view text) {
  auto docs = base::parseYAMLDocuments(text);
  if (!docs) return base::fail(docs.error());
  // Null documents must go here: the processor rewrites a file only when all its documents are
  // mappings, so one empty document would leave the whole file unprocessed.
  std::erase_if(*docs, [](const base::Json& d) { return d.is_null(); });
  return std::move(*docs);
}

base::Result<ManifestSet> parseManifests(const ManifestTexts& texts) {
  ManifestSet set;
  for (const auto& [file, text] : texts) {
    auto objects = parseManifest(text);
    if (!objects) return base::fail(objects.error(), "failed to parse " + file);
    set.emplace(file, std::move(*objects));
  }
  return set;
}

std::string manifestText(const ManifestObjects& objects) {
  std::string out;
  for (size_t i = 0; i < objects.size(); ++i) {
    // The separator goes between documents only, so two objects give one separator and an empty
    // list gives empty text.
    if (i) out += "---\n";
    out += base::toYAML(objects[i]);
  }
  return out;
}

void orderKeys(base::Json& doc) {
  if (doc.is_array()) {
    for (auto& item : doc) orderKeys(item);
    return;
  }
  if (!doc.is_object()) return;
  bool sorted = true;
  const std::string* last = nullptr;
  for (auto it = doc.begin(); it != doc.end() && sorted; ++it) {
    sorted = !last || base::naturalLess(*last, it.key());
    last = &it.key();
  }
  if (sorted) {
    for (auto& value : doc) orderKeys(value);
    return;
  }
  // Keys cannot be reordered in place, so the members are moved out, sorted and put into a new
  // object. Until the last line replaces it, doc holds moved-from values.
  std::vector<std::pair<std::string, base::Json>> members;
  members.reserve(doc.size());
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    members.emplace_back(it.key(), std::move(it.value()));
  }
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return base::naturalLess(a.first, b.first); });
  base::Json out = base::Json::object();
  for (auto& [key, value] : members) {
    orderKeys(value);
    out.emplace(std::move(key), std::move(value));
  }
  doc = std::move(out);
}

}  // namespace quillfen::manifests
