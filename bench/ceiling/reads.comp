#version 450
// What lavapipe itself allows: each workgroup reads (and with WRITE writes
// back) an equal share of a buffer, nothing else. Each subgroup reads ROWS
// interleaved runs, its 8 lanes 8 consecutive texels of one run at a time,
// as the engine's dense loops read the rows of a layer.
#extension GL_KHR_shader_subgroup_basic : enable
layout(local_size_x = 64) in;
layout(constant_id = 0) const uint ROWS = 8;
layout(constant_id = 1) const bool WRITE = false;
layout(set = 0, binding = 0) uniform samplerBuffer Texels;
layout(set = 0, binding = 1) buffer Data { vec4 D4[]; };
layout(set = 0, binding = 2) buffer Sums { float S[]; };
layout(push_constant) uniform Push { uint texels; } p;

void main() {
    uint perSubgroup = p.texels / gl_NumWorkGroups.x / gl_NumSubgroups;
    uint base = (gl_WorkGroupID.x * gl_NumSubgroups + gl_SubgroupID) * perSubgroup;
    uint run = perSubgroup / ROWS;
    vec4 sum = vec4(0.0);
    for (uint i = gl_SubgroupInvocationID; i < run; i += gl_SubgroupSize) {
        for (uint r = 0; r < ROWS; ++r) {
            uint t = base + r * run + i;
            vec4 v = texelFetch(Texels, int(t));
            if (WRITE)
                D4[t] = v * 0.5;
            else
                sum += v;
        }
    }
    S[gl_GlobalInvocationID.x] = sum.x + sum.y + sum.z + sum.w;
}
