/*
 * Builds the one shared speech service on its first use.
 */
#include "SpeechRecognizer.h"

#include "PocketSphinxSpeech.h"

SpeechRecognition& SpeechRecognition::system() {
    static PocketSphinxSpeech speech;
    return speech;
}
