/*
 * Keeps the list of effect components and creates units from it. Lookups return copies of entries
 * made under the mutex, so callers never hold references into a list that another thread may
 * change. instantiate() builds on find() and reports both an unknown component and a failed
 * factory as an AudioEngineException.
 */
#include "ComponentRegistry.h"

#include "AudioEngineException.h"
#include "AudioUnit.h"
#include "PeakLimiterUnit.h"

#include <cstdio>

namespace {
// Spells a code from its highest byte down, with '?' for unprintable bytes: 0x61756678 gives
// "aufx".
std::string codeText(std::uint32_t code) {
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        char c = char((code >> shift) & 0xff);
        text += (c >= 32 && c < 127) ? c : '?';
    }
    return text;
}
}  // namespace

ComponentRegistry& ComponentRegistry::shared() {
    // Built once, on first use, with the peak limiter already registered. It is never deleted, so
    // it stays usable while other statics are destroyed.
    static ComponentRegistry* registry = [] {
        auto* r = new ComponentRegistry;
        r->registerComponent(PeakLimiterUnit::componentDescription(), "System: Peak Limiter", 1,
                             [](const ComponentDescription& d) -> std::unique_ptr<AudioUnit> {
                                 return std::make_unique<PeakLimiterUnit>(d);
                             });
        return r;
    }();
    return *registry;
}

void ComponentRegistry::registerComponent(const ComponentDescription& description, std::string name,
                                          std::uint32_t version, Factory factory) {
    std::lock_guard lock(mutex_);
    for (auto& e : entries_) {
        if (e.description == description) {
            // Registering the same type, subtype and manufacturer again replaces the entry in
            // place, so descriptions stay unique in the list.
            e = Entry{description, std::move(name), version, std::move(factory)};
            return;
        }
    }
    entries_.push_back(Entry{description, std::move(name), version, std::move(factory)});
}

bool ComponentRegistry::contains(const ComponentDescription& description) const {
    return find(description).has_value();
}

std::optional<ComponentRegistry::Entry> ComponentRegistry::find(const ComponentDescription& description) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if (e.description == description) return e;
    return std::nullopt;
}

std::vector<ComponentRegistry::Entry> ComponentRegistry::components() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

std::unique_ptr<AudioUnit> ComponentRegistry::instantiate(const ComponentDescription& description) const {
    auto entry = find(description);
    if (!entry || !entry->factory)
        throw AudioEngineException(AudioEngineException::kName,
                                   "No effect component is registered as " + codeText(description.type) + "/" +
                                       codeText(description.subtype) + "/" + codeText(description.manufacturer) + ".");
    // Runs on the copied entry with the mutex released, so a factory may use the registry itself.
    auto unit = entry->factory(description);
    if (!unit)
        throw AudioEngineException(AudioEngineException::kName,
                                   "The effect component " + entry->name + " couldn't be created.");
    return unit;
}
