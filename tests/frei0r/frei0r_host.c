/* A small frei0r host for the plug-in's tests: it loads kelvane.so as FFmpeg,
 * MLT and GStreamer do (dlopen and the f0r_ functions) and runs one check.
 *
 *   frei0r_host params PLUGIN
 *       one line per parameter: its name, its type (bool, double, color,
 *       string) and its value in a new instance, as frei0r hands it over
 *   frei0r_host apply PLUGIN W H [NAME=VALUE]... <frames >drawings
 *       every W x H BGRA frame of standard input through one instance;
 *       VALUE as the parameter's type takes it: a number, r/g/b, or text
 *   frei0r_host threads PLUGIN FRAMES ROUNDS
 *       four instances of different sizes and settings, each alone, then on
 *       four threads at once, ROUNDS times: every frame must be the lone one
 *   frei0r_host bad-values PLUGIN
 *       NaN, infinities, numbers outside [0, 1] and unknown texts for every
 *       kind of parameter: each must act as its documented fallback
 *   frei0r_host refusal PLUGIN
 *       frames the drawing cannot get memory for come out as the input, with
 *       one line on standard error per instance
 * Exit status 0 when the check holds; the reason otherwise. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <math.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <frei0r.h>

/* Entry points of the loaded plug-in, filled in by load and called through by the checks. The
   signatures must match those in frei0r.h, because dlsym gives untyped addresses and the casts in
   load hide a mismatch from the compiler. */
typedef struct {
    int (*init)(void);
    void (*get_plugin_info)(f0r_plugin_info_t*);
    void (*get_param_info)(f0r_param_info_t*, int);
    f0r_instance_t (*construct)(unsigned int, unsigned int);
    void (*destruct)(f0r_instance_t);
    void (*set_param_value)(f0r_instance_t, f0r_param_t, int);
    void (*get_param_value)(f0r_instance_t, f0r_param_t, int);
    void (*update)(f0r_instance_t, double, const uint32_t*, uint32_t*);
    /* Parameter indices run from 0 to num_params - 1; run_bad_values uses -1 and num_params itself
       as the nearest indices outside. */
    int num_params;
} Plugin;

/* Written by load before a check starts and just read afterwards, so the four threads of
   run_threads share it without a lock. */
static Plugin plugin;
/* Raised by fail on the main thread alone. run_job counts in its own Job instead, which is why a
   plain int is enough. */
static int failures = 0;

/* Records a failed comparison and lets the check go on, so one run can report several. Setup
   errors, after which nothing could be compared, call exit(2) instead. */
static void fail(const char* what) {
    fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
}

/* Ends the process when the symbol is missing, so load can store the result without testing it. */
static void* symbol(void* lib, const char* name) {
    void* p = dlsym(lib, name);
    if (p == NULL) {
        fprintf(stderr, "the plug-in has no %s\n", name);
        exit(2);
    }
    return p;
}

static void load(const char* path) {
    /* RTLD_NOW makes an unresolved function show up here and not in the middle of a check. The
       handle stays open because the pointers in plugin are used until the process ends. */
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL) {
        fprintf(stderr, "cannot load %s: %s\n", path, dlerror());
        exit(2);
    }
    plugin.init = (int (*)(void))symbol(lib, "f0r_init");
    plugin.get_plugin_info = (void (*)(f0r_plugin_info_t*))symbol(lib, "f0r_get_plugin_info");
    plugin.get_param_info = (void (*)(f0r_param_info_t*, int))symbol(lib, "f0r_get_param_info");
    plugin.construct = (f0r_instance_t(*)(unsigned int, unsigned int))symbol(lib, "f0r_construct");
    plugin.destruct = (void (*)(f0r_instance_t))symbol(lib, "f0r_destruct");
    plugin.set_param_value = (void (*)(f0r_instance_t, f0r_param_t, int))symbol(lib, "f0r_set_param_value");
    plugin.get_param_value = (void (*)(f0r_instance_t, f0r_param_t, int))symbol(lib, "f0r_get_param_value");
    plugin.update = (void (*)(f0r_instance_t, double, const uint32_t*, uint32_t*))symbol(lib, "f0r_update");
    /* Initialisation comes before the other entry points are used; a result of zero counts as
       failure. */
    if (!plugin.init()) {
        fprintf(stderr, "f0r_init failed\n");
        exit(2);
    }
    f0r_plugin_info_t info;
    plugin.get_plugin_info(&info);
    /* The rest of the host relies on both properties: make_frame packs blue into the lowest byte,
       and update is called with exactly one input frame. */
    if (info.color_model != F0R_COLOR_MODEL_BGRA8888 || info.plugin_type != F0R_PLUGIN_TYPE_FILTER) {
        fprintf(stderr, "not a BGRA filter\n");
        exit(2);
    }
    plugin.num_params = info.num_params;
}

/* Finds a parameter by its exact, case-sensitive name. An unknown name ends the process, so a
   returned index is in range and *type has been set. */
static int param_index(const char* name, int* type) {
    for (int i = 0; i < plugin.num_params; ++i) {
        f0r_param_info_t info;
        plugin.get_param_info(&info, i);
        if (strcmp(info.name, name) == 0) {
            *type = info.type;
            return i;
        }
    }
    fprintf(stderr, "no parameter %s\n", name);
    exit(2);
}

/* Sets NAME=VALUE as the parameter's type reads VALUE. */
static void set_text(f0r_instance_t in, const char* assignment) {
    char name[64];
    const char* equals = strchr(assignment, '=');
    /* The first '=' splits the text, so "options=line-length=30 directions=axes" gives the name
       "options" and the value "line-length=30 directions=axes". The name may have at most 63
       characters, leaving one byte of the buffer for the terminator. */
    if (equals == NULL || (size_t)(equals - assignment) >= sizeof name) {
        fprintf(stderr, "not NAME=VALUE: %s\n", assignment);
        exit(2);
    }
    memcpy(name, assignment, (size_t)(equals - assignment));
    name[equals - assignment] = '\0';
    const char* value = equals + 1;
    int type = 0;
    const int index = param_index(name, &type);
    if (type == F0R_PARAM_STRING) {
        /* frei0r takes a string parameter as a pointer to the char pointer, hence &text below and
           not text itself. */
        f0r_param_string text = (char*)value;
        plugin.set_param_value(in, &text, index);
    } else if (type == F0R_PARAM_COLOR) {
        f0r_param_color_t colour;
        /* Three numbers are required, as in 0.5/0.1/0.9; with fewer, part of colour would be
           passed on uninitialised. */
        if (sscanf(value, "%f/%f/%f", &colour.r, &colour.g, &colour.b) != 3) exit(2);
        plugin.set_param_value(in, &colour, index);
    } else {
        /* Flags come this way too, since frei0r passes a bool as a double: "vertical=0" arrives as
           0.0. */
        double number = strtod(value, NULL);
        plugin.set_param_value(in, &number, index);
    }
}

/* The type found is not checked, so the name must be that of a number or a flag; another type
   would make the plug-in read the double as something else. */
static void set_double(f0r_instance_t in, const char* name, double value) {
    int type = 0;
    plugin.set_param_value(in, &value, param_index(name, &type));
}

/* Returns an uninitialised frame aligned to 64 bytes, to be released with free. The extra 64 bytes
   also keep the request above zero for an empty frame; 160x120 pixels ask for 19200 * 4 + 64 =
   76864 bytes. */
static uint32_t* frame_block(size_t pixels) {
    uint32_t* p = NULL;
    if (posix_memalign((void**)&p, 64, pixels * 4 + 64) != 0) {
        fprintf(stderr, "out of memory\n");
        exit(2);
    }
    return p;
}

/* ----------------------------------------------------------------- params */

static int run_params(void) {
    /* Nothing is set on this instance, so the values read below are the defaults. */
    f0r_instance_t in = plugin.construct(64, 64);
    for (int i = 0; i < plugin.num_params; ++i) {
        f0r_param_info_t info;
        plugin.get_param_info(&info, i);
        if (info.type == F0R_PARAM_STRING) {
            /* The plug-in hands back a pointer to text that the host does not own: it is printed
               before destruct and not freed. */
            f0r_param_string text = NULL;
            plugin.get_param_value(in, &text, i);
            printf("%s string %s\n", info.name, text);
        } else if (info.type == F0R_PARAM_COLOR) {
            f0r_param_color_t c;
            plugin.get_param_value(in, &c, i);
            /* Nine significant digits are enough to recover a float exactly, and the 17 used below
               do the same for a double, so the printed defaults can be compared without rounding. */
            printf("%s color %.9g/%.9g/%.9g\n", info.name, c.r, c.g, c.b);
        } else {
            double value = 0;
            plugin.get_param_value(in, &value, i);
            printf("%s %s %.17g\n", info.name, info.type == F0R_PARAM_BOOL ? "bool" : "double", value);
        }
    }
    plugin.destruct(in);
    return 0;
}

/* ------------------------------------------------------------------ apply */

static int run_apply(int argc, char** argv) {
    if (argc < 5) return 2;
    const unsigned w = (unsigned)atoi(argv[3]), h = (unsigned)atoi(argv[4]);
    f0r_instance_t in = plugin.construct(w, h);
    /* Settings are applied in the order given, before the first frame, and hold for the whole
       stream. */
    for (int i = 5; i < argc; ++i) set_text(in, argv[i]);
    /* Widening w first makes the product a size_t, so it does not wrap at 32 bits on a 64-bit
       system. */
    const size_t bytes = (size_t)w * h * 4;
    uint32_t* frame = frame_block((size_t)w * h);
    uint32_t* drawing = frame_block((size_t)w * h);
    int count = 0;
    /* A short read ends the loop, so an incomplete frame at the end of the input is dropped
       without output. */
    while (fread(frame, 1, bytes, stdin) == bytes) {
        /* Time is in seconds at 25 frames per second: frame 50 is drawn at 2.0. */
        plugin.update(in, count / 25.0, frame, drawing);
        if (fwrite(drawing, 1, bytes, stdout) != bytes) return 1;
        ++count;
    }
    plugin.destruct(in);
    free(frame);
    free(drawing);
    /* Input without one complete frame counts as a failure, so an empty pipe does not pass for a
       good run. */
    return count > 0 ? 0 : 1;
}

/* ------------------------------------------------------------ test frames */

/* A picture with edges in every direction that moves from frame to frame:
 * rings, bars and a little noise over a gradient. */
static void make_frame(uint32_t* p, unsigned w, unsigned h, int seed, int frame) {
    /* The noise depends on seed and frame alone, so the same arguments give the same bytes on each
       run. The unsigned arithmetic wraps by definition. */
    uint32_t state = 2654435761u * (uint32_t)(seed * 131 + frame + 1);
    /* The centre of the rings steps through 7 positions across and 5 down, so its path repeats
       after 35 frames. It stays between 0.3 and 0.6 of the width and 0.44 and 0.6 of the height. */
    const double cx = w * (0.3 + 0.05 * (frame % 7)), cy = h * (0.6 - 0.04 * (frame % 5));
    for (unsigned y = 0; y < h; ++y) {
        for (unsigned x = 0; x < w; ++x) {
            /* One generator step per pixel, in row order. The noise is taken from bits 24 to 27,
               because the low bits of such a generator repeat after short periods. */
            state = state * 1664525u + 1013904223u;
            const double dx = x - cx, dy = y - cy;
            /* Rings are 6 + seed pixels wide. With seed 0, distances below 6 give 200, those from
               6 to below 12 give 60, and so on in turn. */
            const int ring = ((int)(sqrt(dx * dx + dy * dy) / (6 + seed)) & 1) ? 60 : 200;
            /* Slanted bars: 11 of every 33 steps of x + 2y are darker by 70. The frame term moves
               them three pixels to the left per frame. */
            const int bar = (((int)x + 2 * (int)y + frame * 3) / 11) % 3 == 0 ? -70 : 0;
            /* The gradient adds 0 to 39 and the noise 0 to 15, so the sum lies between 60 - 70 =
               -10 and 200 + 39 + 15 = 254. The clamp at zero keeps a negative value from wrapping
               in the unsigned channels. */
            int v = ring + bar + (int)(x * 40 / w) + (int)((state >> 24) & 15);
            if (v < 0) v = 0;
            if (v > 255) v = 255;
            /* The channels differ on purpose in shape: blue follows v, green falls as v rises, and
               red wraps at 256, which adds edges of its own. With v = 200 and seed 0 they are 200,
               155 and 600 & 255 = 88. */
            const uint32_t b = (uint32_t)v, g = (uint32_t)(255 - v / 2), r = (uint32_t)((v * 3 + seed * 40) & 255);
            p[(size_t)y * w + x] = b | (g << 8) | (r << 16) | 0xFF000000u;
        }
    }
}

/* ---------------------------------------------------------------- threads */

typedef struct {
    unsigned w, h;
    /* NAME=VALUE texts for set_text, ended by NULL, which leaves room for five. configured stops
       at the NULL. */
    const char* settings[6];
} Config;

/* One entry per thread. The number 4 is repeated in the barrier, the arrays and the loops of
   run_threads, and the sizes in its printed text, so they change together. */
static const Config configs[4] = {
    {160, 120, {"line-length=0.012", "merge=max", NULL}},
    {321, 239, {"preset=ink", "blur=0.07", NULL}},
    {200, 96, {"options=line-length=30 directions=axes", "spread=0.1", "line-color=0.5/0.1/0.9", NULL}},
    {64, 480, {"preset=tint", "mode=solid", "vertical=0", "strength-gamma=0.3", NULL}},
};

/* What one thread needs. The frames are made once by the main thread and just read by run_job, so
   they serve for every round. */
typedef struct {
    const Config* config;
    int index;
    int frames;
    uint32_t** inputs;
    uint32_t** expected;
    pthread_barrier_t* start;
    /* Added to by the job's own thread and read after the join. It is not reset between rounds, so
       it ends as the total over all of them. */
    int mismatches;
} Job;

/* The caller owns the instance and must destruct it. Both the lone run and the threads build
   theirs here, so their settings cannot drift apart. */
static f0r_instance_t configured(const Config* c) {
    f0r_instance_t in = plugin.construct(c->w, c->h);
    for (int i = 0; c->settings[i] != NULL; ++i) set_text(in, c->settings[i]);
    return in;
}

static void* run_job(void* arg) {
    Job* job = (Job*)arg;
    const size_t pixels = (size_t)job->config->w * job->config->h;
    uint32_t* out = frame_block(pixels);
    /* Waiting here, with the buffer allocated but no instance yet, makes construction, settings
       and drawing overlap on the four threads. Moving the wait further down would leave
       construction and settings less exposed to races. */
    pthread_barrier_wait(job->start);
    f0r_instance_t in = configured(job->config);
    for (int f = 0; f < job->frames; ++f) {
        /* The time must equal the one of the lone run for the same f, or a drawing that depends on
           time could differ without any race. */
        plugin.update(in, f / 25.0, job->inputs[f], out);
        if (memcmp(out, job->expected[f], pixels * 4) != 0) ++job->mismatches;
    }
    plugin.destruct(in);
    free(out);
    return NULL;
}

static int run_threads(int argc, char** argv) {
    if (argc < 5) return 2;
    const int frames = atoi(argv[3]), rounds = atoi(argv[4]);
    /* atoi gives 0 for text that is no number, so that is refused here as well. */
    if (frames < 1 || rounds < 1) return 2;
    Job jobs[4];
    pthread_barrier_t start;
    /* The count must equal the number of threads started per round, or they would wait for ever. A
       barrier is ready for use again once it has released its threads, so one serves all rounds. */
    pthread_barrier_init(&start, NULL, 4);
    for (int j = 0; j < 4; ++j) {
        const Config* c = &configs[j];
        const size_t pixels = (size_t)c->w * c->h;
        jobs[j] = (Job){
            c,      j, frames, calloc((size_t)frames, sizeof(uint32_t*)), calloc((size_t)frames, sizeof(uint32_t*)),
            &start, 0};
        /* The lone run: one instance on this thread, nothing else running. */
        f0r_instance_t in = configured(c);
        /* Counts frames with at least one changed byte. A plug-in that merely copied its input
           would otherwise agree with itself in every round and pass. */
        int drawn = 0;
        for (int f = 0; f < frames; ++f) {
            jobs[j].inputs[f] = frame_block(pixels);
            /* Kept for all rounds, like the input. The four sizes add up to 145839 pixels, so
               inputs and expected frames together take about 1.2 MB per step of FRAMES. */
            jobs[j].expected[f] = frame_block(pixels);
            make_frame(jobs[j].inputs[f], c->w, c->h, j, f);
            plugin.update(in, f / 25.0, jobs[j].inputs[f], jobs[j].expected[f]);
            drawn += memcmp(jobs[j].inputs[f], jobs[j].expected[f], pixels * 4) != 0;
        }
        plugin.destruct(in);
        if (drawn != frames) fail("a lone frame came out as its input: nothing was drawn");
    }
    /* Each configuration draws differently from the defaults, so that settings
     * leaking from one instance into another cannot go unseen. */
    for (int j = 0; j < 4; ++j) {
        const Config* c = &configs[j];
        const size_t pixels = (size_t)c->w * c->h;
        uint32_t* plain = frame_block(pixels);
        f0r_instance_t in = plugin.construct(c->w, c->h);
        /* Same size, input and time as frame 0 of the lone run, so the settings are the one thing
           that differs. */
        plugin.update(in, 0, jobs[j].inputs[0], plain);
        plugin.destruct(in);
        if (memcmp(plain, jobs[j].expected[0], pixels * 4) == 0) fail("a configuration draws as the defaults do");
        free(plain);
    }
    for (int r = 0; r < rounds; ++r) {
        pthread_t threads[4];
        for (int j = 0; j < 4; ++j) pthread_create(&threads[j], NULL, run_job, &jobs[j]);
        /* Joining before the next round keeps two threads from working on the same Job. */
        for (int j = 0; j < 4; ++j) pthread_join(threads[j], NULL);
    }
    int mismatches = 0;
    for (int j = 0; j < 4; ++j) mismatches += jobs[j].mismatches;
    printf(
        "4 instances (160x120, 321x239, 200x96, 64x480) x %d frames x %d rounds on 4 threads: %d of %d frames differ "
        "from the lone run\n",
        frames, rounds, mismatches, 4 * frames * rounds);
    if (mismatches != 0) fail("frames drawn on four threads at once differ from the lone run");
    for (int j = 0; j < 4; ++j) {
        for (int f = 0; f < frames; ++f) {
            free(jobs[j].inputs[f]);
            free(jobs[j].expected[f]);
        }
        free(jobs[j].inputs);
        free(jobs[j].expected);
    }
    pthread_barrier_destroy(&start);
    return failures == 0 ? 0 : 1;
}

/* ------------------------------------------------------------- bad values */

enum { kW = 96, kH = 72 };
/* The input of every draw_with call, filled once at the start of run_bad_values. It must stay
   unchanged after that, since results of different calls are compared with each other. */
static uint32_t bad_input[kW * kH];

/* The frame a new instance draws with one parameter set (unset for a null
 * value), and that parameter read back. */
static void draw_with(const char* name, int is_text, const void* value, uint32_t* out, void* readback) {
    /* A new instance per call keeps a value set earlier from influencing this one. When readback
       is given it must fit the parameter: a double for numbers and flags, an f0r_param_color_t for
       colours, 256 bytes for texts. */
    f0r_instance_t in = plugin.construct(kW, kH);
    int type = 0;
    const int index = param_index(name, &type);
    if (value != NULL) {
        if (is_text) {
            f0r_param_string text = (char*)value;
            plugin.set_param_value(in, &text, index);
        } else {
            plugin.set_param_value(in, (void*)value, index);
        }
    }
    plugin.update(in, 0, bad_input, out);
    if (readback != NULL) {
        if (type == F0R_PARAM_STRING) {
            f0r_param_string text = NULL;
            plugin.get_param_value(in, &text, index);
            /* Copied before destruct, since the text may go with the instance; longer texts are
               cut to 255 characters. */
            snprintf((char*)readback, 256, "%s", text != NULL ? text : "(null)");
        } else {
            plugin.get_param_value(in, readback, index);
        }
    }
    plugin.destruct(in);
}

/* The bad value and the good one it must act as. */
typedef struct {
    double bad;
    double good; /* NAN: the parameter left unset */
} NumberCase;

/* Draws once with the bad value and once with the good one, then compares both the pictures and
   the values read back. */
static void check_number(const char* name, const NumberCase* c, const char* label) {
    uint32_t got[kW * kH], want[kW * kH];
    /* The two start values differ, so a plug-in that writes nothing on reading back fails the
       comparison below. */
    double got_back = -1, want_back = -2;
    draw_with(name, 0, &c->bad, got, &got_back);
    draw_with(name, 0, isnan(c->good) ? NULL : &c->good, want, &want_back);
    char what[160];
    if (memcmp(got, want, sizeof got) != 0) {
        snprintf(what, sizeof what, "%s = %s draws differently from its fallback", name, label);
        fail(what);
    }
    /* NaN equals nothing, not even itself, so a plug-in that stored the NaN and handed it back
       fails here. */
    if (!(got_back == want_back)) {
        snprintf(what, sizeof what, "%s = %s reads back as %g, not %g", name, label, got_back, want_back);
        fail(what);
    }
}

typedef struct {
    const char* name;
    const char* bad;
    const char* good; /* NULL: the parameter left unset */
} TextCase;

/* The cases without a replacement must draw as the default: names in another case, cut short or
   with a trailing space, and option values that are malformed or out of range. The last four show
   that one bad option does not spoil its neighbours, that leading dashes and ':' are accepted, and
   that a bare "ink" means preset=ink. */
static const TextCase text_cases[] = {
    {"mode", "SOLID", NULL},
    {"mode", "", NULL},
    {"mode", "sol", NULL},
    {"merge", "Max", NULL},
    {"merge", "add", NULL},
    {"preset", "crayon", NULL},
    {"preset", "ink ", NULL},
    {"options", "line-length=abc", NULL},
    {"options", "line-length=2000", NULL},
    {"options", "line-length=6.5", NULL},
    {"options", "strength-gamma=nan", NULL},
    {"options", "strength-gamma=inf", NULL},
    {"options", "output-gamma=5", NULL},
    {"options", "line-color=12345", NULL},
    {"options", "line-color=#12345g", NULL},
    {"options", "directions=up", NULL},
    {"options", "directions=axes,", NULL},
    {"options", "directions=256", NULL},
    {"options", "mode=Solid", NULL},
    {"options", "preset=crayon", NULL},
    {"options", "line-length", NULL},
    {"options", "line-length=20 bogus=3 level-high=300", "line-length=20"},
    {"options", "--line-length=20 -x", "line-length=20"},
    {"options", "line-length:20 level-high:abc", "line-length=20"},
    {"options", "blur=-1 spread=21 ink", "preset=ink"},
};

static int run_bad_values(void) {
    make_frame(bad_input, kW, kH, 5, 3);
    /* The defaults draw something: otherwise every comparison below is empty. */
    uint32_t plain[kW * kH];
    /* With a null value the name just has to exist. The result is the default drawing, used again
       below for the null texts. */
    draw_with("blur", 0, NULL, plain, NULL);
    if (memcmp(plain, bad_input, sizeof plain) == 0) fail("the defaults draw nothing on the test frame");

    const NumberCase numbers[] = {
        {NAN, NAN}, {-INFINITY, 0}, {INFINITY, 1}, {-0.25, 0}, {1.75, 1}, {-1e300, 0}, {1e300, 1},
    };
    const char* number_labels[] = {"NaN", "-inf", "+inf", "-0.25", "1.75", "-1e300", "1e300"};
    /* Flags switch at 0.5: 0.49 counts as off and 0.5 as on, and values beyond the range fall on
       the nearer side. */
    const NumberCase flags[] = {
        {NAN, NAN}, {-INFINITY, 0}, {INFINITY, 1}, {-3, 0}, {7, 1}, {0.49, 0}, {0.5, 1},
    };
    int numbers_seen = 0, flags_seen = 0, colours_seen = 0;
    for (int i = 0; i < plugin.num_params; ++i) {
        f0r_param_info_t info;
        plugin.get_param_info(&info, i);
        if (info.type == F0R_PARAM_DOUBLE) {
            ++numbers_seen;
            for (size_t k = 0; k < sizeof numbers / sizeof numbers[0]; ++k)
                check_number(info.name, &numbers[k], number_labels[k]);
        } else if (info.type == F0R_PARAM_BOOL) {
            ++flags_seen;
            for (size_t k = 0; k < sizeof flags / sizeof flags[0]; ++k)
                check_number(info.name, &flags[k], number_labels[k]);
        } else if (info.type == F0R_PARAM_COLOR) {
            ++colours_seen;
            /* Each channel on its own: NaN keeps the default's, the rest clamp. */
            f0r_param_color_t defaults;
            f0r_instance_t in = plugin.construct(kW, kH);
            plugin.get_param_value(in, &defaults, i);
            plugin.destruct(in);
            /* NaN visits each channel once and then all three together, so a default taken from
               the wrong channel shows. The first case must act as the default red, 1 and 0. */
            const f0r_param_color_t bad[] = {
                {NAN, 2.0f, -1.0f}, {-INFINITY, NAN, INFINITY}, {1e30f, -1e30f, NAN}, {NAN, NAN, NAN}};
            const f0r_param_color_t good[] = {
                {defaults.r, 1, 0}, {0, defaults.g, 1}, {1, 0, defaults.b}, {defaults.r, defaults.g, defaults.b}};
            for (size_t k = 0; k < sizeof bad / sizeof bad[0]; ++k) {
                uint32_t got[kW * kH], want[kW * kH];
                f0r_param_color_t got_back, want_back;
                draw_with(info.name, 0, &bad[k], got, &got_back);
                draw_with(info.name, 0, &good[k], want, &want_back);
                char what[128];
                snprintf(what, sizeof what, "%s colour case %zu", info.name, k);
                /* The colours are compared as bytes, which is stricter than ==: a channel clamped
                   to -0.0 would fail against 0. */
                if (memcmp(got, want, sizeof got) != 0 || memcmp(&got_back, &want_back, sizeof got_back) != 0)
                    fail(what);
            }
        }
    }
    /* Guards against loops that skipped parameters unnoticed. The three counts must follow the
       plug-in whenever it gains or loses a parameter of these types. */
    if (numbers_seen != 11 || flags_seen != 8 || colours_seen != 2) fail("not every kind of parameter was found");

    for (size_t k = 0; k < sizeof text_cases / sizeof text_cases[0]; ++k) {
        const TextCase* c = &text_cases[k];
        uint32_t got[kW * kH], want[kW * kH];
        char readback[256];
        draw_with(c->name, 1, c->bad, got, readback);
        draw_with(c->name, 1, c->good, want, NULL);
        char what[640];
        if (memcmp(got, want, sizeof got) != 0) {
            snprintf(what, sizeof what, "%s = '%s' draws differently from %s", c->name, c->bad,
                     c->good ? c->good : "the default");
            fail(what);
        }
        /* Texts are kept as given: a host reading them back sees its own. */
        if (strcmp(readback, c->bad) != 0) {
            snprintf(what, sizeof what, "%s = '%s' reads back as '%s'", c->name, c->bad, readback);
            fail(what);
        }
    }

    /* A null text is the empty one; unknown indices and null pointers are ignored. */
    {
        f0r_instance_t in = plugin.construct(kW, kH);
        /* The pointer passed below is valid and the text it points to is null, unlike the NULL
           passed as the value itself further down. */
        f0r_param_string nothing = NULL;
        int type = 0;
        plugin.set_param_value(in, &nothing, param_index("options", &type));
        plugin.set_param_value(in, &nothing, param_index("mode", &type));
        double one = 1;
        plugin.set_param_value(in, &one, -1);
        plugin.set_param_value(in, &one, plugin.num_params);
        /* Index 2 is in range, so the null pointer alone is what has to be ignored. */
        plugin.set_param_value(in, NULL, 2);
        plugin.get_param_value(in, &one, plugin.num_params);
        plugin.get_param_value(in, NULL, 2);
        uint32_t got[kW * kH];
        plugin.update(in, 0, bad_input, got);
        if (memcmp(got, plain, sizeof got) != 0) fail("null texts, bad indices or null pointers changed the drawing");
        plugin.destruct(in);
    }

    /* One buffer for both frames, as some hosts do, draws the same. */
    {
        f0r_instance_t in = plugin.construct(kW, kH);
        set_double(in, "line-length", 0.02);
        uint32_t apart[kW * kH], same[kW * kH];
        plugin.update(in, 0, bad_input, apart);
        memcpy(same, bad_input, sizeof same);
        /* Input and output are one buffer here, so the plug-in must not overwrite pixels it still
           has to read. The frame is a copy because drawing destroys it. */
        plugin.update(in, 0, same, same);
        if (memcmp(apart, same, sizeof same) != 0) fail("drawing in place differs from drawing into another frame");
        plugin.destruct(in);
    }
    printf("%d number, %d flag and %d colour parameters, %zu text cases: %d failures\n", numbers_seen, flags_seen,
           colours_seen, sizeof text_cases / sizeof text_cases[0], failures);
    return failures == 0 ? 0 : 1;
}

/* ---------------------------------------------------------------- refusal */

/* Standard error into a file, to count the lines the plug-in writes there. */
static FILE* captured;
static int saved_stderr = -1;

static void capture_stderr(void) {
    fflush(stderr);
    captured = tmpfile();
    /* The original descriptor is saved before dup2 replaces it. Redirecting the descriptor, not
       the stream, also catches what the plug-in writes by other means than this stderr. */
    saved_stderr = dup(2);
    dup2(fileno(captured), 2);
}

/* Ends the capture and returns the number of lines, plus 1000 for each one that lacks needle: two
   lines of which one is wrong give 1002, which no expected count matches. It must follow
   capture_stderr, once per call. */
static int captured_lines(const char* needle) {
    fflush(stderr);
    /* Standard error is restored before reading, so that the echo below goes to the terminal and
       not into the file being read. */
    dup2(saved_stderr, 2);
    close(saved_stderr);
    rewind(captured);
    char line[512];
    int lines = 0;
    while (fgets(line, sizeof line, captured) != NULL) {
        fprintf(stderr, "  plug-in said: %s", line);
        if (strstr(line, needle) == NULL) {
            fprintf(stderr, "  (expected it to name %s)\n", needle);
            lines += 1000;
        }
        ++lines;
    }
    fclose(captured);
    return lines;
}

/* The first field of statm is the size of the whole address space in pages, the quantity that
   RLIMIT_AS limits. */
static long address_space_bytes(void) {
    FILE* f = fopen("/proc/self/statm", "r");
    long pages = 0;
    if (f == NULL || fscanf(f, "%ld", &pages) != 1) exit(2);
    fclose(f);
    return pages * sysconf(_SC_PAGESIZE);
}

static int run_refusal(void) {
    const unsigned w = 2048, h = 2048;
    const size_t pixels = (size_t)w * h;
    /* The frames and both instances are made before the limit is set, so that it hits the drawing
       and not the host. */
    uint32_t* input = frame_block(pixels);
    uint32_t* output = frame_block(pixels);
    make_frame(input, w, h, 2, 0);
    /* A small drawing first, so that OpenMP's threads exist before the limit. */
    {
        uint32_t small_in[64 * 64], small_out[64 * 64];
        make_frame(small_in, 64, 64, 1, 0);
        f0r_instance_t warm = plugin.construct(64, 64);
        plugin.update(warm, 0, small_in, small_out);
        plugin.destruct(warm);
    }
    f0r_instance_t first = plugin.construct(w, h);
    f0r_instance_t second = plugin.construct(w, h);
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    /* Room for a few small blocks, none for the drawing's ten blocks of 16 MiB. */
    struct rlimit tight = old;
    /* The soft limit alone is lowered, so it can be raised again without privileges. Of 24 MiB,
       one 16 MiB block may still fit but a second cannot. */
    tight.rlim_cur = (rlim_t)(address_space_bytes() + 24L * 1024 * 1024);
    /* Done before the limit applies, because opening the temporary file needs memory too. */
    capture_stderr();
    setrlimit(RLIMIT_AS, &tight);
    int copies = 0;
    for (int f = 0; f < 3; ++f) {
        /* Wipes the copy left by the frame before, which would otherwise match even if update
           wrote nothing. The pattern cannot equal the input, whose alpha bytes are 0xFF. */
        memset(output, 0xAB, pixels * 4);
        plugin.update(first, f / 25.0, input, output);
        copies += memcmp(output, input, pixels * 4) == 0;
    }
    memset(output, 0xAB, pixels * 4);
    /* A second instance tells one message per instance from one per process: the first has already
       had three refused frames. */
    plugin.update(second, 0, input, output);
    copies += memcmp(output, input, pixels * 4) == 0;
    setrlimit(RLIMIT_AS, &old);
    /* With memory again the same instance draws, and says nothing more. */
    plugin.update(first, 1, input, output);
    const int drawn = memcmp(output, input, pixels * 4) != 0;
    const int lines = captured_lines("2048x2048");
    printf("4 frames without memory: %d came out as the input; %d lines on standard error; then drawn: %d\n", copies,
           lines, drawn);
    if (copies != 4) fail("a frame that could not be drawn is not a copy of the input");
    if (lines != 2) fail("not exactly one line per instance");
    if (!drawn) fail("the instance did not draw once memory was there again");
    plugin.destruct(first);
    plugin.destruct(second);
    free(input);
    free(output);
    return failures == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: frei0r_host params|apply|threads|bad-values|refusal PLUGIN ...\n");
        return 2;
    }
    /* Must come first, since the checks call through plugin. Usage and setup errors end with
       status 2, failed comparisons with 1. */
    load(argv[2]);
    if (strcmp(argv[1], "params") == 0) return run_params();
    if (strcmp(argv[1], "apply") == 0) return run_apply(argc, argv);
    if (strcmp(argv[1], "threads") == 0) return run_threads(argc, argv);
    if (strcmp(argv[1], "bad-values") == 0) return run_bad_values();
    if (strcmp(argv[1], "refusal") == 0) return run_refusal();
    fprintf(stderr, "unknown check %s\n", argv[1]);
    return 2;
}
