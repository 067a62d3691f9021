#pragma once

#include "ComponentDescription.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

class AudioUnit;

// The process-wide registry of in-process effect components: a description maps to a
// factory, a name and a version. Registration and instantiation may run on any thread (they
// take the registry's lock); nothing here runs on a render thread.
class ComponentRegistry {
public:
    using Factory = std::function<std::unique_ptr<AudioUnit>(const ComponentDescription&)>;

    struct Entry {
        ComponentDescription description;
        std::string name;
        std::uint32_t version = 0;
        Factory factory;
    };

    static ComponentRegistry& shared();  // with the built-in components registered

    // Registers (or replaces) the component of `description`.
    void registerComponent(const ComponentDescription& description, std::string name,
                           std::uint32_t version, Factory factory);
    bool contains(const ComponentDescription& description) const;
    std::optional<Entry> find(const ComponentDescription& description) const;
    std::vector<Entry> components() const;

    // A new unit of the component; throws AudioEngineException when none is registered and
    // passes on what the unit's creation throws.
    std::unique_ptr<AudioUnit> instantiate(const ComponentDescription& description) const;

private:
    ComponentRegistry() = default;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};
