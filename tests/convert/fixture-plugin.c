/* An image-loader plug-in for the tests: a gradient volume whose shape the argument text sets, as
 * comma-separated keys: type=N (pixel type, default 2), size=W:H:D (64:48:20), block=X:Y:Z
 * (32:32:8), res=X:Y:Z (0.5:0.5:1), dsres=X:Y:Z (2:2:2), dssize=W:H:D (16:12:10), dsmax=N (the
 * largest downsampled sample, 1000), null (no context), meet=N (every block load waits, at most
 * 10 s, until N loads run at once), stats=PATH (its counts written there when the context
 * is freed). It counts the block loads, the most that ran at once and the blocks loaded again.
 * Built without FIXTURE_DOWNSAMPLE_LOADER it lacks one of the ten entry points. */
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

/* Bounds the table of recorded block origins. Loads past it still run and are counted, but their
   origins are not stored, so repeats of those go unnoticed. */
#define MAX_ORIGINS 65536

struct fixture {
    int type;
    uint32_t size[3], block[3], dssize[3];
    double res[3], dsres[3];
    unsigned dsmax, meet;
    char stats[1024];
};

/* Guards the counters and the origin table below. They belong to the process, not to a context, so
   contexts alive at the same time would share them. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t arrived = PTHREAD_COND_INITIALIZER;
static unsigned long loads, running, max_running, repeats;
static uint32_t origins[MAX_ORIGINS][3];
static unsigned long n_origins;

/* The expected value of a voxel, computable from its position alone. With 16-bit samples, voxel
   (63, 47, 19) is 63 + 141 + 133 + 1 = 338; with type 1 the low byte remains, 82. */
static uint32_t gradient(const struct fixture* f, uint32_t x, uint32_t y, uint32_t z)
{
    uint32_t v = x + 3 * y + 7 * z + 1;
    return f->type == 1 ? (v & 0xff) : (v & 0xffff);
}

/* Fields missing from the text keep their earlier values: "size=100" changes only the width and
   leaves 48 and 20. */
static void read3u(const char* p, uint32_t v[3])
{
    sscanf(p, "%u:%u:%u", &v[0], &v[1], &v[2]);
}

static void read3d(const char* p, double v[3])
{
    sscanf(p, "%lf:%lf:%lf", &v[0], &v[1], &v[2]);
}

void* image_loader_context_new(const char* args)
{
    /* Zeroed memory leaves meet at 0 and stats empty, which mean no waiting and no counts file. */
    struct fixture* f = calloc(1, sizeof *f);
    const char* p = args;
    f->type = 2;
    f->size[0] = 64, f->size[1] = 48, f->size[2] = 20;
    f->block[0] = 32, f->block[1] = 32, f->block[2] = 8;
    f->dssize[0] = 16, f->dssize[1] = 12, f->dssize[2] = 10;
    f->res[0] = 0.5, f->res[1] = 0.5, f->res[2] = 1;
    f->dsres[0] = 2, f->dsres[1] = 2, f->dsres[2] = 2;
    f->dsmax = 1000;
    /* One key per turn. An unknown key is skipped up to the next comma, and a key given twice
       takes its last value. */
    while (*p) {
        /* Leaves before the counters are reset, so a refused context does not disturb them. */
        if (strncmp(p, "null", 4) == 0) {
            free(f);
            return NULL;
        }
        if (strncmp(p, "type=", 5) == 0)
            f->type = atoi(p + 5);
        else if (strncmp(p, "size=", 5) == 0)
            read3u(p + 5, f->size);
        else if (strncmp(p, "block=", 6) == 0)
            read3u(p + 6, f->block);
        else if (strncmp(p, "dssize=", 7) == 0)
            read3u(p + 7, f->dssize);
        else if (strncmp(p, "res=", 4) == 0)
            read3d(p + 4, f->res);
        else if (strncmp(p, "dsres=", 6) == 0)
            read3d(p + 6, f->dsres);
        else if (strncmp(p, "dsmax=", 6) == 0)
            f->dsmax = (unsigned)atoi(p + 6);
        else if (strncmp(p, "meet=", 5) == 0)
            f->meet = (unsigned)atoi(p + 5);
        else if (strncmp(p, "stats=", 6) == 0)
            sscanf(p + 6, "%1023[^,]", f->stats);
        p = strchr(p, ',');
        if (!p)
            break;
        ++p;
    }
    /* Each new context starts the shared counts from zero, so the numbers written at its release
       cover the loads since then. */
    pthread_mutex_lock(&lock);
    loads = running = max_running = repeats = n_origins = 0;
    pthread_mutex_unlock(&lock);
    return f;
}

void image_loader_context_free(void* ctx)
{
    struct fixture* f = ctx;
    pthread_mutex_lock(&lock);
    if (f->stats[0]) {
        FILE* out = fopen(f->stats, "w");
        if (out) {
            fprintf(out, "loads %lu\nmax_running %lu\nrepeats %lu\n", loads, max_running, repeats);
            fclose(out);
        }
    }
    pthread_mutex_unlock(&lock);
    free(f);
}

int image_loader_context_get_pixel_type(void* ctx)
{
    return ((struct fixture*)ctx)->type;
}

void image_loader_context_get_resolutions(void* ctx, double out[3])
{
    memcpy(out, ((struct fixture*)ctx)->res, sizeof(double) * 3);
}

void image_loader_context_get_sizes(void* ctx, uint32_t out[3])
{
    memcpy(out, ((struct fixture*)ctx)->size, sizeof(uint32_t) * 3);
}

void image_loader_context_get_block_sizes(void* ctx, uint32_t out[3])
{
    memcpy(out, ((struct fixture*)ctx)->block, sizeof(uint32_t) * 3);
}

void image_loader_context_get_resolutions_downsample(void* ctx, double out[3])
{
    memcpy(out, ((struct fixture*)ctx)->dsres, sizeof(double) * 3);
}

void image_loader_context_get_sizes_downsample(void* ctx, uint32_t out[3])
{
    memcpy(out, ((struct fixture*)ctx)->dssize, sizeof(uint32_t) * 3);
}

/* Type 1 stores one byte, any other type two. The copy through memcpy works for any address the
   caller's strides produce, aligned or not. */
static void put(const struct fixture* f, char* at, uint32_t v)
{
    if (f->type == 1) {
        *(uint8_t*)at = (uint8_t)v;
    } else {
        uint16_t s = (uint16_t)v;
        memcpy(at, &s, sizeof s);
    }
}

void image_loader_context_load_voxels(void* ctx, const uint32_t origin[3], void* buffer,
                                      uint64_t row_stride, uint64_t slice_stride)
{
    const struct fixture* f = ctx;
    const size_t bytes = f->type == 1 ? 1 : 2;
    pthread_mutex_lock(&lock);
    ++loads;
    if (++running > max_running)
        max_running = running;
    /* A load counts as at most one repeat, however often its origin is already in the table. */
    for (unsigned long i = 0; i < n_origins; ++i)
        if (memcmp(origins[i], origin, sizeof origins[i]) == 0) {
            ++repeats;
            break;
        }
    if (n_origins < MAX_ORIGINS)
        memcpy(origins[n_origins++], origin, sizeof origins[0]);
    /* Wakes the loads already waiting, since this one has just raised the running count. */
    pthread_cond_broadcast(&arrived);
    if (f->meet > 1) {
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 10;
        /* Testing max_running too lets a waiter leave after its partners have finished. With
           meet=2, the second load may end and drop running to 1 before the first wakes, but
           max_running stays 2. Once the number is reached, later loads do not wait. The deadline
           is absolute, so extra wakeups do not prolong it. */
        while (running < f->meet && max_running < f->meet)
            if (pthread_cond_timedwait(&arrived, &lock, &until) == ETIMEDOUT)
                break;
    }
    pthread_mutex_unlock(&lock);

    /* Blocks at the far edges are clipped to the volume and the rest of the buffer stays
       untouched. With the default shape, a block at z = 16 fills 4 of its 8 slices. Strides count
       bytes. The lock is not held here, so loads copy in parallel. */
    for (uint32_t s = 0; s < f->block[2] && origin[2] + s < f->size[2]; ++s)
        for (uint32_t r = 0; r < f->block[1] && origin[1] + r < f->size[1]; ++r)
            for (uint32_t c = 0; c < f->block[0] && origin[0] + c < f->size[0]; ++c)
                put(f, (char*)buffer + s * slice_stride + r * row_stride + c * bytes,
                    gradient(f, origin[0] + c, origin[1] + r, origin[2] + s));

    /* Lowered only after the copy, so max_running includes loads that overlap while writing
       voxels. */
    pthread_mutex_lock(&lock);
    --running;
    pthread_mutex_unlock(&lock);
}

#ifdef FIXTURE_DOWNSAMPLE_LOADER
void image_loader_context_load_voxels_downsample(void* ctx, void* buffer, uint64_t row_stride,
                                                 uint64_t slice_stride)
{
    const struct fixture* f = ctx;
    const size_t bytes = f->type == 1 ? 1 : 2;
    for (uint32_t z = 0; z < f->dssize[2]; ++z)
        for (uint32_t y = 0; y < f->dssize[1]; ++y)
            for (uint32_t x = 0; x < f->dssize[0]; ++x) {
                /* The first voxel holds dsmax itself, so the maximum occurs whatever the size; the
                   modulo keeps the others within it. With dsmax=9, a coordinate sum of 10 gives 0. */
                uint32_t v = (x + y + z == 0) ? f->dsmax : (x + y + z) % (f->dsmax + 1);
                put(f, (char*)buffer + z * slice_stride + y * row_stride + x * bytes, v);
            }
}
#endif
