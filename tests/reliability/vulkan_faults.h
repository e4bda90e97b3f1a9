#pragma once
// Test-only Vulkan failures and device counts. This test program defines a
// few Vulkan entry points itself; the engine, linked statically into it,
// calls these definitions instead of the loader's. Each passes its calls on
// to the loader (until a failure is armed), so production code has no seam
// of its own.

#include <vulkan/vulkan.h>

enum class VulkanCall { QueueSubmit, QueueWaitIdle, AllocateMemory };

// Lets `passing` further calls of `call` through, then fails `failing` calls
// with `result`. Disarm resets every call to pass.
void ArmVulkanFailure(VulkanCall call, int passing, int failing, VkResult result);
void DisarmVulkanFailures();
// How many armed failures of `call` have not happened yet.
int PendingVulkanFailures(VulkanCall call);

// Logical devices created and not yet destroyed in this process.
int LiveVulkanDevices();

// Compute dispatches recorded since the last reset whose push constants
// began with `mode` (the shader's mode, the first field of its record).
int RecordedDispatches(uint32_t mode);
void ResetRecordedDispatches();
