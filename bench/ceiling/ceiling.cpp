// ondari-ceiling: the speed that the Vulkan driver allows a shader that only
// reads a buffer (or reads and writes it back), with none of the network's
// arithmetic, and the cost of a dispatch that does nearly nothing. The
// engine's dense passes are measured against these figures; run it with
// LP_NUM_THREADS set as the studio sets it (bench/ceiling.sh does).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <vulkan/vulkan_raii.hpp>

namespace {

// One measurement. The texel count reaches the shader as a push constant, while rows and write are
// fixed into the probe's own pipeline as specialization constants 0 and 1.
struct Probe {
    uint32_t texels;  // of 16 bytes
    uint32_t rows;    // interleaved runs per subgroup
    bool write;
    const char* name;
};

constexpr uint32_t kMiB = 1024 * 1024 / 16;  // texels in a MiB
// No entry may ask for more than the 128 MiB data buffer that main allocates once for all probes.
// The last entry is so small, 1024 texels of 16 bytes, that its time is mostly the fixed cost of a
// submit and a wait.
constexpr Probe kProbes[] = {
    {128 * kMiB, 8, false, "read 128 MiB, 8 rows a subgroup"},
    {128 * kMiB, 1, false, "read 128 MiB, 1 row a subgroup"},
    {128 * kMiB, 8, true, "read and write 128 MiB, 8 rows a subgroup"},
    {128 * kMiB, 1, true, "read and write 128 MiB, 1 row a subgroup"},
    {10 * kMiB, 8, false, "read 10 MiB, 8 rows a subgroup"},
    {10 * kMiB, 8, true, "read and write 10 MiB, 8 rows a subgroup"},
    {1024, 1, false, "a dispatch of 16 KiB"},
};

// A file that cannot be opened yields no bytes, so it ends in the same exception as an empty one.
// SPIR-V is a stream of 32-bit words, hence the refusal of a size that is not a multiple of 4.
std::vector<uint32_t> ReadSpirv(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
    if (bytes.empty() || bytes.size() % 4 != 0) throw std::runtime_error("cannot read " + path);
    // The bytes are copied into a word vector because the shader module takes aligned uint32_t
    // data, which a char buffer does not promise.
    std::vector<uint32_t> words(bytes.size() / 4);
    std::copy(bytes.begin(), bytes.end(), reinterpret_cast<char*>(words.data()));
    return words;
}

// Bit t of allowed says whether the buffer may live in memory type t. With allowed 0b110, type 0
// is skipped, and type 2 is returned if type 1 is not host-visible.
uint32_t HostVisibleType(const vk::PhysicalDeviceMemoryProperties& props, uint32_t allowed) {
    for (uint32_t t = 0; t < props.memoryTypeCount; ++t)
        if ((allowed & (1u << t)) && (props.memoryTypes[t].propertyFlags & vk::MemoryPropertyFlagBits::eHostVisible))
            return t;
    throw std::runtime_error("vkGetPhysicalDeviceMemoryProperties: no host-visible memory");
}

// Owns a buffer and the allocation bound to it, so it must outlive the views and descriptors that
// refer to it. In main it is declared before them and therefore destroyed after them.
struct Buffer {
    vk::raii::Buffer buffer;
    vk::raii::DeviceMemory memory;
};

Buffer MakeBuffer(const vk::raii::Device& device, const vk::PhysicalDeviceMemoryProperties& props, vk::DeviceSize bytes,
                  vk::BufferUsageFlags usage) {
    vk::raii::Buffer buffer(device, vk::BufferCreateInfo({}, bytes, usage));
    // The driver may need more than the bytes asked for, so the allocation uses needs.size. Each
    // buffer has an allocation to itself, and offset 0 meets any alignment.
    const vk::MemoryRequirements needs = buffer.getMemoryRequirements();
    vk::raii::DeviceMemory memory(device,
                                  vk::MemoryAllocateInfo(needs.size, HostVisibleType(props, needs.memoryTypeBits)));
    buffer.bindMemory(*memory, 0);
    return {std::move(buffer), std::move(memory)};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string spirv = argc > 1 ? argv[1] : "build/ceiling_reads.comp.spv";
    const char* poolThreads = getenv("LP_NUM_THREADS");
    // Unset, non-numeric, zero and negative values all give 1 thread. With the floor of 8 below,
    // LP_NUM_THREADS=4 gives 8 workgroups and 16 gives 16.
    const uint32_t threads = poolThreads ? std::max(1, atoi(poolThreads)) : 1;
    // Enough workgroups that no loop of the shader runs past the driver's
    // iteration limit, and one for each thread of its pool.
    const uint32_t groups = std::max<uint32_t>(threads, 8);
    // The vk::raii constructors and calls report failure by throwing, as do the helpers above, so
    // one handler turns these errors into a message and status 1. The objects already built are
    // released in reverse order on the way out.
    try {
        vk::raii::Context context;
        vk::ApplicationInfo app("ondari-ceiling", 1, nullptr, 0, VK_API_VERSION_1_1);
        vk::raii::Instance instance(context, vk::InstanceCreateInfo({}, &app));
        vk::raii::PhysicalDevice gpu = std::move(vk::raii::PhysicalDevices(instance).front());
        const float priority = 1.0f;
        // Queue family 0 is named here, in the queue and in the command pool; the three must stay
        // the same, since a command buffer can only be submitted to a queue of its pool's family.
        vk::DeviceQueueCreateInfo queueInfo({}, 0, 1, &priority);
        vk::raii::Device device(gpu, vk::DeviceCreateInfo({}, queueInfo));
        vk::raii::Queue queue(device, 0, 0);
        const auto props = gpu.getMemoryProperties();

        // Exactly the largest probe: 128 * 65536 texels of 16 bytes are 134217728 bytes.
        const vk::DeviceSize bytes = 128ull * 1024 * 1024;
        Buffer data =
            MakeBuffer(device, props, bytes,
                       vk::BufferUsageFlagBits::eUniformTexelBuffer | vk::BufferUsageFlagBits::eStorageBuffer);
        // Grows with the workgroup count, 256 bytes for each: 8 groups get 2048 bytes.
        Buffer sums = MakeBuffer(device, props, 4 * 64 * groups, vk::BufferUsageFlagBits::eStorageBuffer);
        float* values = static_cast<float*>(data.memory.mapMemory(0, bytes));
        for (size_t i = 0; i < bytes / 4; ++i) values[i] = static_cast<float>(i % 7);
        data.memory.unmapMemory();
        vk::raii::BufferView texels(
            device, vk::BufferViewCreateInfo({}, *data.buffer, vk::Format::eR32G32B32A32Sfloat, 0, bytes));

        const std::vector<vk::DescriptorSetLayoutBinding> bindings = {
            {0, vk::DescriptorType::eUniformTexelBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {1, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute},
            {2, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute}};
        vk::raii::DescriptorSetLayout setLayout(device, vk::DescriptorSetLayoutCreateInfo({}, bindings));
        const vk::PushConstantRange push(vk::ShaderStageFlagBits::eCompute, 0, sizeof(uint32_t));
        vk::raii::PipelineLayout pipelineLayout(device, vk::PipelineLayoutCreateInfo({}, *setLayout, push));
        // Must cover the bindings above for the single set allocated: one texel buffer and two
        // storage buffers.
        const std::vector<vk::DescriptorPoolSize> poolSizes = {{vk::DescriptorType::eUniformTexelBuffer, 1},
                                                               {vk::DescriptorType::eStorageBuffer, 2}};
        // The free flag is required because a vk::raii::DescriptorSet returns itself to the pool
        // when destroyed.
        vk::raii::DescriptorPool pool(
            device, vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, 1, poolSizes));
        vk::raii::DescriptorSet set = std::move(vk::raii::DescriptorSets(device, {*pool, *setLayout}).front());
        // Bindings 0 and 1 are the same memory, once as formatted texels through the view and once
        // as a storage buffer.
        const vk::DescriptorBufferInfo dataInfo(*data.buffer, 0, VK_WHOLE_SIZE),
            sumsInfo(*sums.buffer, 0, VK_WHOLE_SIZE);
        const vk::BufferView view = *texels;
        device.updateDescriptorSets({{*set, 0, 0, 1, vk::DescriptorType::eUniformTexelBuffer, nullptr, nullptr, &view},
                                     {*set, 1, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &dataInfo},
                                     {*set, 2, 0, 1, vk::DescriptorType::eStorageBuffer, nullptr, &sumsInfo}},
                                    {});
        const std::vector<uint32_t> code = ReadSpirv(spirv);
        vk::raii::ShaderModule module(device, vk::ShaderModuleCreateInfo({}, code));
        // Without the reset flag the command buffer could not be reset by itself at the end of
        // each probe and recorded again.
        vk::raii::CommandPool commands(
            device, vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eResetCommandBuffer, 0));
        vk::raii::CommandBuffer command =
            std::move(vk::raii::CommandBuffers(device, {*commands, vk::CommandBufferLevel::ePrimary, 1}).front());

        std::printf("pool threads %s, %u workgroups\n", poolThreads ? poolThreads : "(the driver's default)", groups);
        for (const Probe& probe : kProbes) {
            // Specialization constants are fixed when a pipeline is created, so each probe builds
            // its own. The map entries place constant 0 at byte 0 and constant 1 at byte 4,
            // matching this array.
            const uint32_t constants[2] = {probe.rows, probe.write ? 1u : 0u};
            const vk::SpecializationMapEntry entries[2] = {{0, 0, 4}, {1, 4, 4}};
            const vk::SpecializationInfo special(2, entries, sizeof(constants), constants);
            vk::raii::Pipeline pipeline(
                device, nullptr,
                vk::ComputePipelineCreateInfo({}, {{}, vk::ShaderStageFlagBits::eCompute, *module, "main", &special},
                                              *pipelineLayout));
            // No one-time-submit flag, because this one recording is submitted for every warm-up
            // and timed run.
            command.begin(vk::CommandBufferBeginInfo());
            command.bindPipeline(vk::PipelineBindPoint::eCompute, *pipeline);
            command.bindDescriptorSets(vk::PipelineBindPoint::eCompute, *pipelineLayout, 0, *set, {});
            command.pushConstants<uint32_t>(*pipelineLayout, vk::ShaderStageFlagBits::eCompute, 0, probe.texels);
            command.dispatch(groups, 1, 1);
            command.end();
            // SubmitInfo keeps a pointer to the handle, so it needs a named variable that outlives
            // the submit.
            const vk::CommandBuffer raw = *command;
            auto run = [&] {
                queue.submit(vk::SubmitInfo({}, {}, raw));
                // Waiting makes the measured time cover the whole dispatch, and keeps the command
                // buffer from being submitted again while it is still pending.
                queue.waitIdle();
            };
            // The 128 MiB probes run 20 times; the 10 MiB and 16 KiB ones run 200 times, as a
            // short dispatch needs more runs for a steady mean.
            const int runs = probe.texels > 16 * kMiB ? 20 : 200;
            // Three untimed runs keep first-use costs out of the mean.
            for (int i = 0; i < 3; ++i) run();
            const auto start = std::chrono::steady_clock::now();
            for (int i = 0; i < runs; ++i) run();
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
            // Bytes per millisecond divided by 1e6 are GB/s: 134217728 bytes in 10 ms print as
            // 13.4. A probe that also writes counts each texel once, not twice.
            std::printf("%-44s %8.3f ms  %6.1f GB/s\n", probe.name, ms, probe.texels * 16.0 / ms / 1e6);
            // The queue is idle here, so the recording can be dropped before the pipeline it
            // refers to is destroyed at the end of this iteration.
            command.reset();
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ondari-ceiling: %s\n", e.what());
        return 1;
    }
}
