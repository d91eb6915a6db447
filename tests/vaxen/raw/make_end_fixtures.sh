#!/bin/sh
# Writes the carved-end fixtures into the folder given: pictures, documents, archives, sound and
# video made by the real tools, a few small formats written from their published layouts.
set -e
cd "$1"
q="ffmpeg -nostdin -hide_banner -loglevel error -y"
convert -size 640x480 plasma:fractal -seed 7 -quality 88 photo.jpg
convert -size 160x120 plasma:fractal -seed 8 thumb.jpg
exiftool -q -overwrite_original -JFIF:all= -Make=Canon "-Model=Canon EOS 5D" "-DateTimeOriginal=2021:03:04 05:06:07" \
  "-ThumbnailImage<=thumb.jpg" photo.jpg
convert -size 24x18 xc:orange -quality 90 tiny.jpg
exiftool -q -overwrite_original -JFIF:all= -Make=Nikon "-DateTimeOriginal=2020:01:02 03:04:05" tiny.jpg
convert -size 300x200 plasma:fractal -seed 9 -interlace Plane progressive.jpg
convert -size 200x150 gradient:red-blue plain.jpg
head -c 30000 /dev/urandom | base64 > words.txt
zip -q plain.zip words.txt thumb.jpg
zip -q - - < words.txt > piped.zip
# Written to a pipe, python's zipfile puts each member's sizes in a data descriptor after it.
python3 -c "import sys, zipfile
z = zipfile.ZipFile(sys.stdout.buffer, 'w', zipfile.ZIP_DEFLATED)
z.writestr('words.txt', open('words.txt').read())
z.writestr('more/thumb.jpg', open('thumb.jpg', 'rb').read())
z.close()" | cat > described.zip
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=pdfwrite -o doc.pdf -c \
  "/Helvetica findfont 20 scalefont setfont 72 720 moveto (Carved ends) show showpage"
gs -q -dNOPAUSE -dBATCH -dSAFER -sDEVICE=eps2write -o drawing.eps -c \
  "newpath 10 10 moveto 200 150 lineto 20 setlinewidth stroke showpage"
convert -size 120x90 plasma:fractal -seed 10 pic.gif
convert -size 101x77 plasma:fractal -seed 11 pic.bmp
convert -size 130x70 plasma:fractal -seed 12 -compress none pic.tif
convert -size 16x16 xc:blue -compress none small.tif
convert -size 130x70 plasma:fractal -seed 13 pic.webp
$q -f lavfi -i sine=frequency=440:duration=1 -c:a pcm_s16le -f wav sound.wav
$q -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 -f avi clip.avi
$q -f lavfi -i sine=frequency=330:duration=1 -c:a libmp3lame -b:a 96k -write_id3v1 0 song.mp3
$q -f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 \
  -c:v mpeg1video -c:a mp2 -f mpeg clip.mpg
cat > page.html <<'HTML'
<!DOCTYPE html>
<html><head><title>Carved ends</title></head>
<body><p>A page whose end is its closing tag.</p>
HTML
sed -n 1,60p words.txt | sed 's/.*/<p>&<\/p>/' >> page.html
printf '</body>\n</html>\n' >> page.html
# Upper case, each tag's ">" on the next line, as DocBook writes them.
printf '<HTML\n><HEAD\n><TITLE\n>Manual</TITLE\n></HEAD\n><BODY\n>' > manual.html
sed -n 61,90p words.txt >> manual.html
printf '</BODY\n></HTML\n>' >> manual.html
cat > shape.svg <<'SVG'
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">
SVG
for i in $(seq 1 40); do echo "<circle cx=\"$i\" cy=\"20\" r=\"15\" fill=\"red\"/>" >> shape.svg; done
echo '</svg>' >> shape.svg
printf '{\\rtf1\\ansi\\deff0 {\\fonttbl {\\f0 Times;}}\\f0 A letter whose end is its closing brace.\\par }' > letter.rtf
# A format-1 MIDI file: the header chunk and two tracks, each a note and the end of track.
printf 'MThd\000\000\000\006\000\001\000\002\000\140' > song.mid
printf 'MTrk\000\000\000\014\000\220\074\100\140\200\074\000\000\377\057\000' >> song.mid
printf 'MTrk\000\000\000\014\000\220\100\100\140\200\100\000\000\377\057\000' >> song.mid
# An XML property list as Python's plistlib writes it, over several sectors.
python3 -c "import plistlib, sys
words = open('words.txt').read().split()
plistlib.dump({'CFBundleName': 'Carved', 'Items': words[:40], 'Flags': {w: i % 2 == 0 for i, w in enumerate(words[40:60])}},
              sys.stdout.buffer)" > settings.plist
# Under the frame chain a tracker trusts alone: the walk over the device ends it.
$q -f lavfi -i sine=frequency=500:duration=0.4 -c:a libmp3lame -b:a 64k -write_id3v1 0 short.mp3
$q -f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=duration=1 -shortest -c:v flv1 -c:a libmp3lame \
  -f flv clip.flv
