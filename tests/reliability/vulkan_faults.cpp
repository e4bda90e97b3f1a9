#include "tests/reliability/vulkan_faults.h"

#include <dlfcn.h>

#include <atomic>
#include <mutex>

#include "Ondari/shader_modes.h"

namespace {

struct Plan {
    int passing = 0;
    int failing = 0;
    VkResult result = VK_SUCCESS;
};

// The training thread makes its calls while a test arms or reads the plans.
std::mutex plansMtx;
Plan plans[3];
std::atomic<int> liveDevices{0};
// Dispatches by mode, and the mode the last push of constants set; written by
// whichever thread records, read by the test after that thread's pass.
constexpr uint32_t kModes = MODE_KEPT_UPDATE_FORWARD + 1;
std::atomic<int> dispatches[kModes];
std::atomic<uint32_t> pushedMode{0};

// VK_SUCCESS when this call of `call` goes through, else the result to fail it with.
VkResult ArmedResult(VulkanCall call) {
    std::lock_guard<std::mutex> lock(plansMtx);
    Plan& plan = plans[static_cast<int>(call)];
    if (plan.passing > 0) {
        --plan.passing;
        return VK_SUCCESS;
    }
    if (plan.failing == 0) return VK_SUCCESS;
    --plan.failing;
    return plan.result;
}

// The loader's own entry point of that name.
template <typename Function>
Function Loader(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

}  // namespace

void ArmVulkanFailure(VulkanCall call, int passing, int failing, VkResult result) {
    std::lock_guard<std::mutex> lock(plansMtx);
    plans[static_cast<int>(call)] = Plan{passing, failing, result};
}

void DisarmVulkanFailures() {
    std::lock_guard<std::mutex> lock(plansMtx);
    for (Plan& plan : plans) plan = Plan{};
}

int PendingVulkanFailures(VulkanCall call) {
    std::lock_guard<std::mutex> lock(plansMtx);
    return plans[static_cast<int>(call)].failing;
}

int LiveVulkanDevices() { return liveDevices; }

int RecordedDispatches(uint32_t mode) { return mode < kModes ? dispatches[mode].load() : 0; }

void ResetRecordedDispatches() {
    for (std::atomic<int>& count : dispatches) count = 0;
}

extern "C" {

VKAPI_ATTR VkResult VKAPI_CALL vkQueueSubmit(VkQueue queue, uint32_t count, const VkSubmitInfo* submits,
                                             VkFence fence) {
    const VkResult armed = ArmedResult(VulkanCall::QueueSubmit);
    if (armed != VK_SUCCESS) return armed;
    static const auto next = Loader<PFN_vkQueueSubmit>("vkQueueSubmit");
    return next(queue, count, submits, fence);
}

VKAPI_ATTR VkResult VKAPI_CALL vkQueueWaitIdle(VkQueue queue) {
    static const auto next = Loader<PFN_vkQueueWaitIdle>("vkQueueWaitIdle");
    // The submitted work is waited for all the same, so that the queue is idle for the next pass.
    const VkResult real = next(queue);
    const VkResult armed = ArmedResult(VulkanCall::QueueWaitIdle);
    return armed != VK_SUCCESS ? armed : real;
}

VKAPI_ATTR VkResult VKAPI_CALL vkAllocateMemory(VkDevice device, const VkMemoryAllocateInfo* info,
                                                const VkAllocationCallbacks* allocator, VkDeviceMemory* memory) {
    const VkResult armed = ArmedResult(VulkanCall::AllocateMemory);
    if (armed != VK_SUCCESS) return armed;
    static const auto next = Loader<PFN_vkAllocateMemory>("vkAllocateMemory");
    return next(device, info, allocator, memory);
}

VKAPI_ATTR VkResult VKAPI_CALL vkCreateDevice(VkPhysicalDevice physicalDevice, const VkDeviceCreateInfo* info,
                                              const VkAllocationCallbacks* allocator, VkDevice* device) {
    static const auto next = Loader<PFN_vkCreateDevice>("vkCreateDevice");
    const VkResult result = next(physicalDevice, info, allocator, device);
    if (result == VK_SUCCESS) ++liveDevices;
    return result;
}

VKAPI_ATTR void VKAPI_CALL vkDestroyDevice(VkDevice device, const VkAllocationCallbacks* allocator) {
    static const auto next = Loader<PFN_vkDestroyDevice>("vkDestroyDevice");
    if (device != VK_NULL_HANDLE) --liveDevices;
    next(device, allocator);
}

VKAPI_ATTR void VKAPI_CALL vkCmdPushConstants(VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages,
                                              uint32_t offset, uint32_t size, const void* values) {
    static const auto next = Loader<PFN_vkCmdPushConstants>("vkCmdPushConstants");
    if (offset == 0 && size >= sizeof(uint32_t)) pushedMode = *static_cast<const uint32_t*>(values);
    next(cmd, layout, stages, offset, size, values);
}

VKAPI_ATTR void VKAPI_CALL vkCmdDispatch(VkCommandBuffer cmd, uint32_t x, uint32_t y, uint32_t z) {
    static const auto next = Loader<PFN_vkCmdDispatch>("vkCmdDispatch");
    const uint32_t mode = pushedMode;
    if (mode < kModes) ++dispatches[mode];
    next(cmd, x, y, z);
}

}  // extern "C"
