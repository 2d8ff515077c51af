// ktvad for .NET: voice activity detection through the native ktvad library
// (ktvad.dll on Windows, libktvad.so on Linux).
//
// The one source of the Ktvad package; the Windows zip ships it as is.
// Needs System.Text.Json: built into .NET, a package on .NET Framework and Mono.
using System;
using System.Collections.Generic;
using System.IO;
using System.Runtime.InteropServices;
using System.Text;
using System.Text.Json;

namespace Ktvad
{
    /// <summary>A stretch of speech, in milliseconds from the first sample.</summary>
    public readonly struct Segment : IEquatable<Segment>
    {
        /// <summary>Makes a segment from its start and end in milliseconds.</summary>
        /// <param name="startMs">The start, in milliseconds from the first sample.</param>
        /// <param name="endMs">The end, in milliseconds from the first sample.</param>
        public Segment(int startMs, int endMs)
        {
            StartMs = startMs;
            EndMs = endMs;
        }

        /// <summary>The start, in milliseconds from the first sample.</summary>
        public int StartMs { get; }

        /// <summary>The end, in milliseconds from the first sample; never before the start.</summary>
        public int EndMs { get; }

        /// <summary>The start as a time span.</summary>
        public TimeSpan Start => TimeSpan.FromMilliseconds(StartMs);

        /// <summary>The end as a time span.</summary>
        public TimeSpan End => TimeSpan.FromMilliseconds(EndMs);

        /// <summary>Whether both segments have the same start and end.</summary>
        /// <param name="other">The segment to compare with.</param>
        /// <returns>True when start and end are equal.</returns>
        public bool Equals(Segment other) => StartMs == other.StartMs && EndMs == other.EndMs;

        /// <summary>Whether <paramref name="obj"/> is a segment with the same start and end.</summary>
        /// <param name="obj">The object to compare with.</param>
        /// <returns>True when it is an equal segment.</returns>
        public override bool Equals(object obj) => obj is Segment other && Equals(other);

        /// <summary>A hash of start and end.</summary>
        /// <returns>The hash code.</returns>
        public override int GetHashCode() => StartMs * 397 ^ EndMs;

        /// <summary>The segment as "START-END ms", e.g. "320-2270 ms".</summary>
        /// <returns>The text.</returns>
        public override string ToString() => StartMs + "-" + EndMs + " ms";

        /// <summary>Whether two segments have the same start and end.</summary>
        /// <param name="left">One segment.</param>
        /// <param name="right">The other segment.</param>
        /// <returns>True when they are equal.</returns>
        public static bool operator ==(Segment left, Segment right) => left.Equals(right);

        /// <summary>Whether two segments differ in start or end.</summary>
        /// <param name="left">One segment.</param>
        /// <param name="right">The other segment.</param>
        /// <returns>True when they differ.</returns>
        public static bool operator !=(Segment left, Segment right) => !left.Equals(right);
    }

    /// <summary>A failure reported by the library; the message is the library's own.</summary>
    public sealed class KtvadException : Exception
    {
        /// <summary>Makes the exception for a message of the library.</summary>
        /// <param name="message">The library's message.</param>
        public KtvadException(string message) : base(message)
        {
        }
    }

    /// <summary>
    /// The native ktvad library: one process-wide model, loaded with <see cref="Load"/>, then any
    /// number of <see cref="Segments(string)"/> calls from any thread (they run one at a time).
    /// Audio is mono, 16000 samples per second.
    /// </summary>
    public static partial class Vad
    {
        /// <summary>The library's version, "MAJOR.MINOR.PATCH".</summary>
        public static string Version => FromUtf8(Native.ktvad_version());

        /// <summary>
        /// The bundled model: <see cref="ModelFileName"/> in the program's folder, where the
        /// package copies it on build. The file may be missing; <see cref="Load"/> then fails.
        /// </summary>
        public static string ModelPath => Path.Combine(AppDomain.CurrentDomain.BaseDirectory, ModelFileName);

        /// <summary>Loads a VAD model, releasing any model loaded before, whatever the outcome.</summary>
        /// <param name="modelPath">The model file, e.g. <see cref="ModelPath"/>.</param>
        /// <exception cref="ArgumentNullException"><paramref name="modelPath"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="modelPath"/> holds a NUL character.</exception>
        /// <exception cref="KtvadException">The library refused the model; the message says why.</exception>
        public static void Load(string modelPath)
        {
            byte[] path = Utf8Path(modelPath, nameof(modelPath));
            if (Native.ktvad_load(path) != 0)
            {
                // A load returns no document: the last-error text is its only message.
                throw new KtvadException(FromUtf8(Native.ktvad_last_error()));
            }
        }

        /// <summary>Releases the model; harmless when none is loaded. Waits for a detection in progress.</summary>
        public static void Unload()
        {
            Native.ktvad_unload();
        }

        /// <summary>Finds speech in a WAV file: mono, 16000 Hz, 16-bit PCM or 32-bit float.</summary>
        /// <param name="wavPath">The file; any name, passed to the library as UTF-8.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="wavPath"/> is null.</exception>
        /// <exception cref="ArgumentException"><paramref name="wavPath"/> holds a NUL character.</exception>
        /// <exception cref="KtvadException">The call failed (no model, unreadable or unsupported file).</exception>
        public static IReadOnlyList<Segment> Segments(string wavPath)
        {
            byte[] path = Utf8Path(wavPath, nameof(wavPath));
            return TakeDocument(Native.ktvad_segments_file(path));
        }

        /// <summary>Finds speech in samples: mono, 16000 per second, scaled to -1..1.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="ArgumentNullException"><paramref name="samples"/> is null.</exception>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(float[] samples)
        {
            if (samples == null)
            {
                throw new ArgumentNullException(nameof(samples));
            }
            return Segments(new ReadOnlySpan<float>(samples));
        }

        /// <summary>Finds speech in samples: mono, 16000 per second, scaled to -1..1.</summary>
        /// <param name="samples">The samples; only read during the call.</param>
        /// <returns>The speech segments in order; empty when there is no speech.</returns>
        /// <exception cref="KtvadException">The call failed (no model, no samples).</exception>
        public static IReadOnlyList<Segment> Segments(ReadOnlySpan<float> samples)
        {
            return TakeDocument(Native.ktvad_segments_pcm(ref MemoryMarshal.GetReference(samples), samples.Length));
        }

        // A path as UTF-8 with its terminating NUL.
        static byte[] Utf8Path(string path, string name)
        {
            if (path == null)
            {
                throw new ArgumentNullException(name);
            }
            if (path.IndexOf('\0') >= 0)
            {
                throw new ArgumentException("the path holds a NUL character", name);
            }
            return Encoding.UTF8.GetBytes(path + "\0");
        }

        static string FromUtf8(IntPtr text)
        {
#if NETCOREAPP
            return Marshal.PtrToStringUTF8(text);
#else
            int n = 0;
            while (Marshal.ReadByte(text, n) != 0)
            {
                n++;
            }
            byte[] bytes = new byte[n];
            Marshal.Copy(text, bytes, 0, n);
            return Encoding.UTF8.GetString(bytes);
#endif
        }

        // Reads a result document, releases it, and throws its error.
        static IReadOnlyList<Segment> TakeDocument(IntPtr doc)
        {
            if (doc == IntPtr.Zero)
            {
                // Not even an error document could be made; the message is only here.
                throw new KtvadException(FromUtf8(Native.ktvad_last_error()));
            }
            string text;
            try
            {
                text = FromUtf8(doc);
            }
            finally
            {
                Native.ktvad_free_string(doc);
            }
            using (JsonDocument json = JsonDocument.Parse(text))
            {
                JsonElement root = json.RootElement;
                if (root.TryGetProperty("error", out JsonElement error))
                {
                    throw new KtvadException(error.GetString());
                }
                var segments = new List<Segment>();
                foreach (JsonElement s in root.GetProperty("segments").EnumerateArray())
                {
                    segments.Add(new Segment(s.GetProperty("t0_ms").GetInt32(), s.GetProperty("t1_ms").GetInt32()));
                }
                return segments;
            }
        }

        static class Native
        {
            // "ktvad": ktvad.dll on Windows, libktvad.so on Linux.
            const string Library = "ktvad";

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern int ktvad_load(byte[] vadModelPathUtf8);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void ktvad_unload();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_segments_file(byte[] wavPathUtf8);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_segments_pcm(ref float pcm, int nSamples);

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern void ktvad_free_string(IntPtr doc);

            // Library-owned texts: copied, never released.
            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_last_error();

            [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
            internal static extern IntPtr ktvad_version();
        }
    }
}
